// What a request cost: the token counts a provider reports, the user's price table, and running
// totals that the engine, the chat and the logs keep.
//
// Nothing here is guessed. A member the provider did not send (or sent as something other than a
// sane whole number) stays unknown; a model without a price has no cost. The one estimate the
// system makes (characters / 4) is a separate function and its callers label it "≈".
#pragma once

#include "common/json_io.hpp"

#include <optional>
#include <string>

namespace tarvik::common {

// Larger counts than this are taken for garbage: no request is this big.
inline constexpr long long MAX_SANE_TOKENS = 100'000'000;

struct Usage {
    std::optional<long long> input_tokens;
    std::optional<long long> output_tokens;
    std::optional<long long> cache_read_tokens;
    std::optional<long long> cache_creation_tokens;

    // The reply said how many tokens it took in and gave out.
    bool known() const { return input_tokens.has_value() && output_tokens.has_value(); }
    // Members present in `later` replace ours (a stream reports counts in several events).
    void merge(const Usage& later);
};

// A token count member: a whole number from 0 to MAX_SANE_TOKENS, else nothing.
std::optional<long long> token_count(const Json& obj, const char* key);

// The "usage" object of a reply in either wire format (absent, null or malformed: all unknown).
Usage usage_from_anthropic(const Json& usage);
Usage usage_from_openai(const Json& usage);

// The rough size of a text in tokens (characters / 4, rounded up). Shown only labelled "≈".
long long estimate_tokens(std::size_t characters);

// USD per million tokens; the cache rates are optional.
struct Price {
    double input = 0;
    double output = 0;
    std::optional<double> cache_read;
    std::optional<double> cache_write;
};

// The model's entry of the configuration's "prices" table, or nothing when there is none or it
// does not hold usable (finite, non-negative) numbers for input and output.
std::optional<Price> price_for(const Json& cfg, const std::string& model);
// A price entry as the configuration stores it, or the reason it cannot be one.
std::optional<Price> parse_price(const Json& entry, std::string* why = nullptr);

// The cost of one request in USD, or the reason there is none ("no price for MODEL", ...).
struct Cost {
    std::optional<double> usd;
    std::string unknown_reason;
};
Cost cost_of(const Usage& usage, const std::optional<Price>& price, const std::string& model);

// Sums over many requests. Requests without usage are counted, never estimated.
struct UsageTotals {
    long long requests = 0;
    long long requests_without_usage = 0;
    long long input_tokens = 0;
    long long output_tokens = 0;
    long long cache_read_tokens = 0;
    long long cache_creation_tokens = 0;
    double cost_usd = 0;
    long long unpriced_requests = 0;
    std::string unpriced_reason;  // the first one seen

    void add(const Usage& usage, const Cost& cost);
    void add(const UsageTotals& other);
    long long tokens() const { return input_tokens + output_tokens + cache_read_tokens + cache_creation_tokens; }
    // Cost is known only when every request was priced.
    std::optional<double> cost() const;

    // {"requests", "input_tokens", "output_tokens", "cache_read_tokens", "cache_creation_tokens",
    //  "cost_usd" (only when known), "requests_without_usage" / "cost_unknown" when they apply}.
    Json to_json() const;
    // Back from to_json's form, for hosts that receive totals as an event (the per-request
    // detail of unpriced requests is not kept: one stands for all).
    static UsageTotals from_json(const Json& j);
    // "tokens 1200 in / 340 out · $0.0123", or "... · cost unknown (no price for MODEL)".
    std::string summary() const;
};

// "$0.0123" with as many digits as small sums need.
std::string format_usd(double usd);

}  // namespace tarvik::common
