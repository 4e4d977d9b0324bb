// When a failed request is tried again, and after how long.
//
// Only failures that say "not now" are retried: the throttling and overload statuses, gateway
// failures and a connection that dropped before the server said anything. A request the server
// understood and refused (400, 401, 403, 404, ...) fails at once: sending it again cannot help and
// may bill again. Waits grow exponentially with full jitter, so that many clients thrown off by
// the same overload do not come back in step; a server's own "retry-after" wins, within the
// configured longest wait.
#pragma once

#include "common/json_io.hpp"

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace tarvik::common {

inline constexpr int DEFAULT_TRIES = 4;
inline constexpr int MAX_TRIES = 10;
inline constexpr double DEFAULT_LONGEST_WAIT_SECS = 60;

struct RetryPolicy {
    int tries = DEFAULT_TRIES;
    std::chrono::milliseconds longest_wait{static_cast<long long>(DEFAULT_LONGEST_WAIT_SECS * 1000)};
    std::chrono::milliseconds base{1000};
    std::chrono::milliseconds cap{30000};

    // "tries" (1..MAX_TRIES) and "longest_wait" (seconds, 0..3600) of a configuration; members
    // that are missing or unusable keep their defaults.
    static RetryPolicy from_config(const Json& cfg);

    // The wait before try `next_try` (2 for the first retry): the server's hint when it gave one,
    // otherwise a random share of base * 2^(next_try - 2), at most `cap`; never above
    // `longest_wait`.
    std::chrono::milliseconds wait_before(int next_try, std::optional<std::chrono::milliseconds> server_hint,
                                          std::mt19937_64& rng) const;
};

bool is_retryable_status(long status);

// The wait a reply asks for through "retry-after-ms" (milliseconds) or "retry-after" (seconds or
// an HTTP date, measured against `now`). Header values as received; "" when absent.
std::optional<std::chrono::milliseconds> retry_after_hint(std::string_view retry_after_ms, std::string_view retry_after,
                                                          std::chrono::system_clock::time_point now);

// "3.2 s", "0.4 s", "12 s".
std::string wait_text(std::chrono::milliseconds wait);

}  // namespace tarvik::common
