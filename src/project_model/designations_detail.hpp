// What the registry's source files share and nobody outside them needs: tolerant member access
// on records, the shape check, the file reader and key helpers. The registry's interface is
// designations.hpp; nothing here is part of it.
#pragma once

#include "project_model/designations.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik::project_model::detail {

inline constexpr const char* ARROW = " \xE2\x86\x92 ";  // " → " in rename log names

// ---- tolerant member access (the shape check guarantees types where members exist) ----

inline const Json* find(const Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}
inline Json* find(Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}
inline long long int_of(const Json& obj, const char* key, long long fallback) {
    const Json* v = find(obj, key);
    return v && v->is_number_integer() ? v->get<long long>() : fallback;
}
inline bool bool_of(const Json& obj, const char* key, bool fallback = false) {
    const Json* v = find(obj, key);
    return v && v->is_boolean() ? v->get<bool>() : fallback;
}
inline std::string str_of(const Json& obj, const char* key) {
    const Json* v = find(obj, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}
// An empty object with room for n members, so filling it never reallocates.
inline Json sized_object(std::size_t n) {
    Json o(Json::value_t::object);
    o.get_ref<Json::object_t&>().reserve(n);
    return o;
}
inline bool is_deleted(const Json& rec) { return bool_of(rec, "deleted"); }
// Equal only when the member is a text equal to `value`.
inline bool str_equals(const Json& obj, const char* key, const std::string& value) {
    const Json* v = find(obj, key);
    return v && v->is_string() && v->get_ref<const std::string&>() == value;
}

// Counters only grow by one per new definition and revisions by one per save, so no honest
// registry comes near this; anything beyond it (or below the start) would wrap or print
// nonsense designations such as "M-1".
inline constexpr long long MAX_COUNTER = 2147483647;
inline constexpr int MAX_RECORD_DEPTH = 200;

// True when v is an integer within [lo, hi].
bool number_in(const Json& v, long long lo, long long hi);
// Why a parsed registry does not have the shape the registry relies on; "" when it does.
std::string shape_problem(const Json& j);
// A parser's message without nlohmann's "[json.exception...] " prefix.
std::string parser_message(const std::exception& e);

// The registry file's bytes. Mapped rather than read: the parser only scans the text once,
// and a 10 MB copy into fresh heap memory costs more than the parse of the small values.
class FileText {
public:
    FileText() = default;
    FileText(const FileText&) = delete;
    FileText& operator=(const FileText&) = delete;
    // false with the OS error text in *err when the file cannot be opened or read.
    bool open(const std::string& path, std::string* err);
    std::string_view text() const {
        return map_ ? std::string_view(static_cast<const char*>(map_), size_) : std::string_view(copy_);
    }
    ~FileText();

private:
    void* map_ = nullptr;
    std::size_t size_ = 0;
    std::string copy_;
};

// The absolute, normalised form of a path, without trailing slashes.
std::string absolute_normal(const std::string& p);

inline std::string strip_trailing_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

inline bool under_key(const std::string& key, const std::string& folder) {
    return key == folder || (key.size() > folder.size() && key.compare(0, folder.size(), folder) == 0 &&
                             key[folder.size()] == '/');
}

}  // namespace tarvik::project_model::detail
