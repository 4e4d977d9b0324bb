/*
 * Builds a retry policy from configuration, picks the wait before each retry, decides which HTTP
 * statuses are worth a retry, reads a server's retry hint from its headers and formats a wait for
 * display. A caller passes the result of retry_after_hint to wait_before. wait_before then returns
 * either that hint or a jittered exponential wait drawn from the caller's random generator. In
 * both cases longest_wait bounds the result, and that bound comes from from_config or from the
 * defaults.
 */
#include "common/llm_retry.hpp"

#include "common/text.hpp"

#include <QDateTime>
#include <QLocale>
#include <QString>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tarvik::common {

using std::chrono::milliseconds;

RetryPolicy RetryPolicy::from_config(const Json& cfg) {
    RetryPolicy p;
    if (!cfg.is_object()) return p;
    if (auto it = cfg.find("tries"); it != cfg.end() && it->is_number()) {
        double t = it->get<double>();
        // NaN and infinities are skipped, since clamping NaN yields NaN and the int cast of that
        // is undefined. Finite values truncate after clamping: 2.7 gives 2, 0 gives 1 and 50 gives
        // MAX_TRIES.
        if (std::isfinite(t)) p.tries = static_cast<int>(std::clamp(t, 1.0, static_cast<double>(MAX_TRIES)));
    }
    if (auto it = cfg.find("longest_wait"); it != cfg.end() && it->is_number()) {
        double s = it->get<double>();
        // Seconds become rounded milliseconds: 1.5 gives 1500 ms, a negative value gives 0, and
        // anything over an hour gives 3600000 ms.
        if (std::isfinite(s)) p.longest_wait = milliseconds(std::lround(std::clamp(s, 0.0, 3600.0) * 1000.0));
    }
    return p;
}

milliseconds RetryPolicy::wait_before(int next_try, std::optional<milliseconds> hint, std::mt19937_64& rng) const {
    // A server hint bypasses jitter entirely, and a negative hint counts as no wait.
    if (hint) return std::min(std::max(*hint, milliseconds(0)), longest_wait);
    const int doublings = std::clamp(next_try - 2, 0, 30);
    // The shift is held to 20 so that base << doublings cannot overflow. For example, next_try 4
    // gives 2 doublings, so base 1000 gives a 4000 ms ceiling. From next_try 7 on, 32000 ms and
    // more is cut to cap.
    const long long ceiling = std::min<long long>(cap.count(), base.count() << std::min(doublings, 20));
    // Full jitter: any value from 0 to the ceiling, both ends included. The max keeps the range
    // valid if base or cap is negative.
    std::uniform_int_distribution<long long> pick(0, std::max(0LL, ceiling));
    return std::min(milliseconds(pick(rng)), longest_wait);
}

bool is_retryable_status(long status) {
    switch (status) {
        case 408: case 429: case 500: case 502: case 503: case 504: case 529: return true;
        default: return false;
    }
}

namespace {

std::optional<double> plain_number(std::string_view text) {
    std::string s = trim(text);
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    // Trailing text makes the value unusable, so an HTTP date falls through to the date parser
    // instead of being read as its leading digits.
    if (!end || *end != '\0' || !std::isfinite(v) || v < 0) return std::nullopt;
    return v;
}

}  // namespace

std::optional<milliseconds> retry_after_hint(std::string_view retry_after_ms, std::string_view retry_after,
                                             std::chrono::system_clock::time_point now) {
    // Anything longer is as good as "much later"; the cap keeps the arithmetic finite.
    constexpr double LONGEST = 365.0 * 24 * 3600 * 1000;
    // When both headers hold a usable number, retry-after-ms is taken.
    if (auto ms = plain_number(retry_after_ms)) return milliseconds(std::llround(std::min(*ms, LONGEST)));
    if (auto secs = plain_number(retry_after)) return milliseconds(std::llround(std::min(*secs * 1000, LONGEST)));
    const std::string text = trim(retry_after);
    if (text.empty()) return std::nullopt;
    // An HTTP date: "Wed, 21 Oct 2015 07:28:00 GMT".
    QDateTime when = QLocale::c().toDateTime(QString::fromStdString(text).replace(QStringLiteral(" GMT"), QString()),
                                             QStringLiteral("ddd, dd MMM yyyy HH:mm:ss"));
    // Text that is neither a number nor a date in exactly this format gives no hint.
    if (!when.isValid()) return std::nullopt;
    // The parsed time carries no zone, so it is marked UTC to match the " GMT" removed before
    // parsing.
    when.setTimeSpec(Qt::UTC);
    const long long now_ms =
        std::chrono::duration_cast<milliseconds>(now.time_since_epoch()).count();
    const double delta = static_cast<double>(when.toMSecsSinceEpoch() - now_ms);
    // A date already past gives a zero wait, never a negative one.
    return milliseconds(std::llround(std::clamp(delta, 0.0, LONGEST)));
}

std::string wait_text(milliseconds wait) {
    char buf[32];
    const double s = static_cast<double>(wait.count()) / 1000.0;
    // For example, 12345 ms gives "12 s" and 3200 ms gives "3.2 s".
    if (s >= 10)
        std::snprintf(buf, sizeof buf, "%.0f s", s);
    else
        std::snprintf(buf, sizeof buf, "%.1f s", s);
    return buf;
}

}  // namespace tarvik::common
