// The shape check of a loaded registry: a file that parses but lacks what the registry relies on
// counts as damaged.
#include "project_model/designations_detail.hpp"

#include "common/project_paths.hpp"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tarvik::project_model::detail {

namespace {

// Quoted for a message, with control characters (a NUL in a hostile key) made visible.
std::string quoted(const std::string& s) {
    // Each byte below 0x20 is written as a \x escape with two hex digits, so a NUL shows as \x00
    // instead of cutting the message short.
    std::string out = "\"";
    for (char c : s) {
        // The cast keeps bytes 0x80 and above from comparing as negative, so they pass through
        // unchanged and only 0x00–0x1f are escaped.
        if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
            out += buf;
        } else {
            out.push_back(c);
        }
    }
    return out + "\"";
}

// An absent key passes. A present one must be an integer from lo to MAX_COUNTER. The message
// starts with `where`, followed by the quoted key.
std::string check_counter(const Json& obj, const char* key, long long lo, const std::string& where) {
    const Json* v = find(obj, key);
    if (!v) return {};
    if (!v->is_number_integer()) return where + quoted(key) + " is not an integer";
    if (!number_in(*v, lo, MAX_COUNTER)) return where + quoted(key) + " is out of range";
    return {};
}

// The type test arrives as a member-function pointer such as &Json::is_boolean, so one helper
// covers every type. An absent key passes.
std::string check_typed(const Json& obj, const char* key, bool (Json::*is)() const noexcept, const char* what,
                        const std::string& where) {
    const Json* v = find(obj, key);
    if (v && !((*v).*is)()) return where + quoted(key) + " is not " + what;
    return {};
}

// The members a record must have for the registry to work on it; "" when fine.
std::string record_problem(const Json& rec, const std::string& where, bool module) {
    if (!rec.is_object()) return where + "the record is not an object";
    // Only "id" is required. Every other member is checked just when present, and the first
    // problem found ends the check.
    const Json* id = find(rec, "id");
    if (!id || !id->is_string()) return where + "\"id\" is missing or not a text";
    std::string p;
    if (!(p = check_typed(rec, "deleted", &Json::is_boolean, "a boolean", where)).empty()) return p;
    // Child counters must be at least 1, while "revision" may be 0.
    for (const char* k : {"next_class", "next_function"})
        if (!(p = check_counter(rec, k, 1, where)).empty()) return p;
    if (!(p = check_counter(rec, "revision", 0, where)).empty()) return p;
    for (const char* k : {"classes", "functions"})
        if (!(p = check_typed(rec, k, &Json::is_object, "an object", where)).empty()) return p;
    for (const char* k : {"hash", "bhash", "file_hash", "current_hash"})
        if (!(p = check_typed(rec, k, &Json::is_string, "a text", where)).empty()) return p;
    // Only module records (module=true) have "stale" checked; class and function records skip it.
    if (module && !(p = check_typed(rec, "stale", &Json::is_boolean, "a boolean", where)).empty()) return p;
    return {};
}

}  // namespace

// Unsigned values are compared as uint64 before any cast. With a non-negative hi, a value above
// INT64_MAX such as 2^64-1 fails u <= hi and never reaches the wrapping cast.
bool number_in(const Json& v, long long lo, long long hi) {
    if (v.is_number_unsigned()) {
        const std::uint64_t u = v.get<std::uint64_t>();
        return u <= static_cast<std::uint64_t>(hi) && static_cast<long long>(u) >= lo;
    }
    if (v.is_number_integer()) return v.get<std::int64_t>() >= lo && v.get<std::int64_t>() <= hi;
    // Floats, strings and every other kind count as out of range.
    return false;
}

std::string shape_problem(const Json& j) {
    // The checks stop at the first problem, so the message names one fault.
    if (!j.is_object()) return "the top-level value is not an object";
    const Json* project = find(j, "project");
    if (!project || !project->is_object()) return "\"project\" is missing or not an object";
    const Json* counters = find(j, "counters");
    if (!counters || !counters->is_object()) return "\"counters\" is missing or not an object";
    const Json* nm = find(*counters, "next_module");
    if (!nm || !nm->is_number_integer()) return "\"counters\".\"next_module\" is missing or not an integer";
    if (!number_in(*nm, 1, MAX_COUNTER)) return "\"counters\".\"next_module\" is out of range";
    const Json* modules = find(j, "modules");
    if (!modules || !modules->is_object()) return "\"modules\" is missing or not an object";
    const Json* log = find(j, "log");
    if (!log || !log->is_array()) return "\"log\" is missing or not a list";

    struct Item {
        const Json* rec;
        std::string where;
        int depth;
    };
    // Records are walked with an explicit stack rather than recursion. Nesting depth therefore
    // grows the vector, not the call stack.
    std::vector<Item> work;
    for (auto it = modules->begin(); it != modules->end(); ++it) {
        std::string where = "module " + quoted(it.key()) + ": ";
        // Keys become paths; one that could name a file outside the project is damage.
        if (!common::is_safe_key(it.key())) return where + "the key is not a path inside the project";
        if (auto p = record_problem(it.value(), where, true); !p.empty()) return p;
        // A module enters at depth 0 once its own record passes. Its classes and functions are
        // checked when it is popped.
        work.push_back({&it.value(), where, 0});
    }
    while (!work.empty()) {
        Item item = std::move(work.back());
        work.pop_back();
        // The depth test runs at pop time, so a record one level past the cap has already passed
        // record_problem before being rejected here.
        if (item.depth > MAX_RECORD_DEPTH) return item.where + "records are nested too deeply";
        for (const char* bucket : {"classes", "functions"}) {
            const Json* b = find(*item.rec, bucket);
            // A missing bucket is allowed. record_problem has already ensured that any present
            // bucket is an object, so iterating its members is valid.
            if (!b) continue;
            for (auto it = b->begin(); it != b->end(); ++it) {
                // Locations accumulate down the tree, e.g. module "a.py": classes "C": functions
                // "f": .
                std::string where = item.where + bucket + " " + quoted(it.key()) + ": ";
                if (auto p = record_problem(it.value(), where, false); !p.empty()) return p;
                work.push_back({&it.value(), where, item.depth + 1});
            }
        }
    }
    // An empty string means every required member and nested record has the expected shape.
    return {};
}

// nlohmann prefixes its messages with "[json.exception.parse_error.101] "; users need the rest.
std::string parser_message(const std::exception& e) {
    std::string m = e.what();
    // For example, "[json.exception.parse_error.101] syntax error" becomes "syntax error". A
    // leading bracket with no "] " after it leaves the message whole.
    if (!m.empty() && m.front() == '[') {
        auto close = m.find("] ");
        if (close != std::string::npos) m.erase(0, close + 2);
    }
    return m;
}

}  // namespace tarvik::project_model::detail
