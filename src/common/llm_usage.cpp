/*
 * Reads token counts from replies in two wire formats, prices them from the configuration's
 * "prices" table and sums them into totals that can be written to JSON and read back. A Usage and
 * the Price found by price_for go into cost_of. The resulting Cost is added to UsageTotals
 * together with that Usage, and totals from elsewhere join through the second add or from_json.
 * Unknown counts stay empty optionals and unknown costs carry a reason rather than a zero. One
 * unpriced request leaves the whole total's cost unknown.
 */
#include "common/llm_usage.hpp"

#include <cmath>
#include <cstdio>

namespace tarvik::common {

void Usage::merge(const Usage& later) {
    // Present values replace ours rather than adding to them. A later stream event carrying only
    // output_tokens therefore keeps the earlier input count.
    if (later.input_tokens) input_tokens = later.input_tokens;
    if (later.output_tokens) output_tokens = later.output_tokens;
    if (later.cache_read_tokens) cache_read_tokens = later.cache_read_tokens;
    if (later.cache_creation_tokens) cache_creation_tokens = later.cache_creation_tokens;
}

std::optional<long long> token_count(const Json& obj, const char* key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    // Unsigned values are range-checked as unsigned before narrowing, so a count too big for long
    // long is refused instead of being converted.
    if (it->is_number_unsigned()) {
        auto v = it->get<unsigned long long>();
        if (v <= static_cast<unsigned long long>(MAX_SANE_TOKENS)) return static_cast<long long>(v);
        return std::nullopt;
    }
    if (it->is_number_integer()) {
        auto v = it->get<long long>();
        if (v >= 0 && v <= MAX_SANE_TOKENS) return v;
        return std::nullopt;
    }
    // Floats count only when whole: 12.0 gives 12, while 12.5 or 1e300 give nothing.
    if (it->is_number_float()) {
        double d = it->get<double>();
        if (std::isfinite(d) && d >= 0 && d <= static_cast<double>(MAX_SANE_TOKENS) && d == std::floor(d))
            return static_cast<long long>(d);
    }
    return std::nullopt;
}

Usage usage_from_anthropic(const Json& usage) {
    Usage u;
    if (!usage.is_object()) return u;
    u.input_tokens = token_count(usage, "input_tokens");
    u.output_tokens = token_count(usage, "output_tokens");
    u.cache_read_tokens = token_count(usage, "cache_read_input_tokens");
    u.cache_creation_tokens = token_count(usage, "cache_creation_input_tokens");
    return u;
}

Usage usage_from_openai(const Json& usage) {
    Usage u;
    if (!usage.is_object()) return u;
    u.input_tokens = token_count(usage, "prompt_tokens");
    u.output_tokens = token_count(usage, "completion_tokens");
    // OpenAI counts cached prompt tokens inside prompt_tokens; they are split out so that they can
    // be priced at their own rate and the input is not counted twice.
    if (auto d = usage.find("prompt_tokens_details"); d != usage.end() && d->is_object()) {
        // For example, prompt_tokens 1000 with 800 cached gives input 200 and cache_read 800. If
        // the cached count exceeds the input, or either is unknown, nothing is split and
        // cache_read stays unknown.
        if (auto cached = token_count(*d, "cached_tokens"); cached && u.input_tokens && *cached <= *u.input_tokens) {
            u.cache_read_tokens = cached;
            *u.input_tokens -= *cached;
        }
    }
    return u;
}

// Rounds up: 0 characters give 0 tokens, 1 gives 1, 8 gives 2 and 9 gives 3.
long long estimate_tokens(std::size_t characters) { return static_cast<long long>((characters + 3) / 4); }

namespace {

// Callers must pass an object; parse_price checks that before the first call.
std::optional<double> rate(const Json& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_number()) return std::nullopt;
    double v = it->get<double>();
    if (!std::isfinite(v) || v < 0) return std::nullopt;
    return v;
}

}  // namespace

std::optional<Price> parse_price(const Json& entry, std::string* why) {
    auto fail = [&](const std::string& text) -> std::optional<Price> {
        if (why) *why = text;
        return std::nullopt;
    };
    if (!entry.is_object()) return fail("a price is an object with \"input\" and \"output\"");
    Price p;
    auto in = rate(entry, "input");
    auto out = rate(entry, "output");
    if (!in || !out) return fail("input and output prices must be numbers of at least 0");
    p.input = *in;
    p.output = *out;
    // A missing or null cache rate leaves its slot empty. A present value that is not a
    // non-negative finite number rejects the whole entry rather than being dropped.
    for (auto [key, slot] : {std::pair{"cache_read", &p.cache_read}, std::pair{"cache_write", &p.cache_write}}) {
        if (!entry.contains(key) || entry[key].is_null()) continue;
        auto r = rate(entry, key);
        if (!r) return fail(std::string(key) + " price must be a number of at least 0");
        *slot = r;
    }
    return p;
}

std::optional<Price> price_for(const Json& cfg, const std::string& model) {
    if (!cfg.is_object() || model.empty()) return std::nullopt;
    auto table = cfg.find("prices");
    if (table == cfg.end() || !table->is_object()) return std::nullopt;
    auto entry = table->find(model);
    if (entry == table->end()) return std::nullopt;
    // The reason is discarded here, so a malformed entry looks the same as a missing one: no
    // price.
    return parse_price(*entry);
}

Cost cost_of(const Usage& usage, const std::optional<Price>& price, const std::string& model) {
    Cost c;
    if (!usage.known()) {
        c.unknown_reason = "no usage in the reply";
        return c;
    }
    if (!price) {
        c.unknown_reason = "no price for " + (model.empty() ? std::string("(no model)") : model);
        return c;
    }
    const long long cr = usage.cache_read_tokens.value_or(0);
    const long long cw = usage.cache_creation_tokens.value_or(0);
    // Cache tokens without a matching rate make the cost unknown rather than being priced at 0.
    // With zero cache tokens, no cache rate is needed.
    if ((cr > 0 && !price->cache_read) || (cw > 0 && !price->cache_write)) {
        c.unknown_reason = "no cache price for " + model;
        return c;
    }
    // known() was checked above, so both counts are present.
    double usd = static_cast<double>(*usage.input_tokens) * price->input +
                 static_cast<double>(*usage.output_tokens) * price->output;
    if (cr > 0) usd += static_cast<double>(cr) * *price->cache_read;
    if (cw > 0) usd += static_cast<double>(cw) * *price->cache_write;
    // Rates are per million tokens. For example, 1200 input tokens at 3.0 plus 340 output tokens
    // at 15.0 gives (3600 + 5100) / 1e6 = 0.0087 USD.
    c.usd = usd / 1e6;
    return c;
}

void UsageTotals::add(const Usage& usage, const Cost& cost) {
    // Every call counts as a request, even one whose usage or cost is unknown.
    ++requests;
    if (!usage.known()) {
        ++requests_without_usage;
    } else {
        input_tokens += *usage.input_tokens;
        output_tokens += *usage.output_tokens;
        cache_read_tokens += usage.cache_read_tokens.value_or(0);
        cache_creation_tokens += usage.cache_creation_tokens.value_or(0);
    }
    if (cost.usd) {
        cost_usd += *cost.usd;
    } else {
        ++unpriced_requests;
        // Only the first reason is kept, and later unpriced requests only raise the count.
        if (unpriced_reason.empty()) unpriced_reason = cost.unknown_reason;
    }
}

void UsageTotals::add(const UsageTotals& o) {
    requests += o.requests;
    requests_without_usage += o.requests_without_usage;
    input_tokens += o.input_tokens;
    output_tokens += o.output_tokens;
    cache_read_tokens += o.cache_read_tokens;
    cache_creation_tokens += o.cache_creation_tokens;
    cost_usd += o.cost_usd;
    unpriced_requests += o.unpriced_requests;
    // Our own reason takes precedence; the other's reason is taken only while ours is still empty.
    if (unpriced_reason.empty()) unpriced_reason = o.unpriced_reason;
}

std::optional<double> UsageTotals::cost() const {
    // With no requests there is no cost, rather than $0.
    if (requests == 0 || unpriced_requests > 0) return std::nullopt;
    return cost_usd;
}

Json UsageTotals::to_json() const {
    Json j = Json::object();
    j["requests"] = requests;
    j["input_tokens"] = input_tokens;
    j["output_tokens"] = output_tokens;
    j["cache_read_tokens"] = cache_read_tokens;
    j["cache_creation_tokens"] = cache_creation_tokens;
    // Rounded to millionths of a dollar in the output only; the stored sum keeps full precision.
    if (auto c = cost()) j["cost_usd"] = std::round(*c * 1e6) / 1e6;
    if (requests_without_usage > 0) j["requests_without_usage"] = requests_without_usage;
    if (requests > 0 && unpriced_requests > 0) j["cost_unknown"] = unpriced_reason;
    return j;
}

UsageTotals UsageTotals::from_json(const Json& j) {
    UsageTotals t;
    if (!j.is_object()) return t;
    // Counts pass token_count's range check, so a missing, negative, fractional or oversized
    // member reads as 0.
    auto whole = [&](const char* key) { return token_count(j, key).value_or(0); };
    t.requests = whole("requests");
    t.requests_without_usage = whole("requests_without_usage");
    t.input_tokens = whole("input_tokens");
    t.output_tokens = whole("output_tokens");
    t.cache_read_tokens = whole("cache_read_tokens");
    t.cache_creation_tokens = whole("cache_creation_tokens");
    if (auto c = j.find("cost_usd"); c != j.end() && c->is_number()) t.cost_usd = c->get<double>();
    if (auto why = j.find("cost_unknown"); why != j.end() && why->is_string()) {
        // A stored reason restores a single unpriced request, so cost() stays unknown after a
        // round trip even though the original count is lost.
        t.unpriced_requests = 1;
        t.unpriced_reason = why->get<std::string>();
    }
    return t;
}

std::string format_usd(double usd) {
    char buf[64];
    // Amounts under a cent keep four decimals: 0.0087 gives "$0.0087", 0.5 gives "$0.50" and 0
    // gives "$0.00".
    if (usd != 0 && std::fabs(usd) < 0.01)
        std::snprintf(buf, sizeof buf, "$%.4f", usd);
    else
        std::snprintf(buf, sizeof buf, "$%.2f", usd);
    return buf;
}

std::string UsageTotals::summary() const {
    // When no reply carried usage, the zero counts would mislead, so only the number of such
    // replies is shown.
    if (requests > 0 && requests_without_usage == requests)
        return "tokens unknown (" + std::to_string(requests) + (requests == 1 ? " reply" : " replies") +
               " without usage)";
    std::string s = "tokens " + std::to_string(input_tokens) + " in / " + std::to_string(output_tokens) + " out";
    if (requests_without_usage > 0)
        s += " (+" + std::to_string(requests_without_usage) + " request" + (requests_without_usage == 1 ? "" : "s") +
             " without usage)";
    // The middle dot separates the cost from the token part.
    if (auto c = cost())
        s += " \u00b7 " + format_usd(*c);
    else if (requests > 0)
        s += " \u00b7 cost unknown (" + unpriced_reason + ")";
    return s;
}

}  // namespace tarvik::common
