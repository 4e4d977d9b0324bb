/*
 * Keeps a project's mapping rows, converts them to and from JSON, Markdown and a plain listing,
 * and asks an LLM for new rows module by module. rows_from_json is the shape check shared by
 * load_mapping_rows and MappingStore::load. rows_to_json is what the store writes back, the whole
 * list at once, after every upsert or remove. generate_mappings builds each request with
 * map_prompt, runs it through the caller's ChatStarter and parses the reply with rows_from_reply
 * before posting it as an event.
 */
#include "kgraph/mappings.hpp"

#include "common/atomic_file.hpp"
#include "common/text.hpp"

#include <cstdio>
#include <filesystem>

namespace fs = std::filesystem;

namespace tarvik::kgraph {

const char* const MAP_PROMPT =
    "Read this Python module and extract its major functional\n"
    "areas \u2014 \"this part of the code does A, this part does B\". Respond ONLY with\n"
    "JSON:\n"
    "{\"mappings\": [{\"functionality\": \"short area name\",\n"
    "  \"mapping\": \"%(rel)s :: Class.method, other_func \u2014 what these parts do\"}]}\n"
    "MODULE: %(rel)s\n"
    "SOURCE:\n"
    "%(src)s\n";

namespace {

// Text of a member that may be absent or null; nullopt when it holds anything but text.
std::optional<std::string> text_member(const Json& obj, const char* name) {
    // Absent and null both read as an empty string, so a stored row missing a member still loads,
    // with "" there.
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// An LLM's value as text: numbers and the like written as JSON, absent or null as "".
std::string as_text(const Json& obj, const char* name) {
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) return {};
    // Any other value is written as JSON text, so a number 3 becomes "3" instead of the entry
    // being dropped.
    return it->is_string() ? it->get<std::string>() : common::dump_json(*it, -1);
}

void replace_all(std::string& s, std::string_view what, std::string_view with) {
    // The next search starts past the inserted text, so a replacement that itself contains `what`
    // is not expanded again.
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
        s.replace(at, what.size(), with);
}

}  // namespace

// All or nothing: one element that is not an object, or one member that is neither text nor null,
// rejects the whole document.
std::optional<std::vector<MappingRow>> rows_from_json(const Json& doc) {
    if (!doc.is_array()) return std::nullopt;
    std::vector<MappingRow> rows;
    rows.reserve(doc.size());
    for (const Json& r : doc) {
        if (!r.is_object()) return std::nullopt;
        auto functionality = text_member(r, "functionality");
        auto mapping = text_member(r, "mapping");
        if (!functionality || !mapping) return std::nullopt;
        rows.push_back({std::move(*functionality), std::move(*mapping)});
    }
    return rows;
}

Json rows_to_json(const std::vector<MappingRow>& rows) {
    Json out = Json::array();
    for (const MappingRow& r : rows) out.push_back(Json{{"functionality", r.functionality}, {"mapping", r.mapping}});
    return out;
}

std::vector<MappingRow> load_mapping_rows(const std::string& project_folder) {
    // A parse error throws and a wrong shape gives nullopt; both end in no rows, the same as a
    // file that could not be read.
    auto raw = common::read_state_file((fs::path(project_folder) / MAPPINGS_FILE).string()).text;
    if (!raw) return {};
    try {
        return rows_from_json(common::parse_json(*raw)).value_or(std::vector<MappingRow>{});
    } catch (const std::exception&) {
        return {};
    }
}

namespace {

// Example: "a|b", then CR LF, then "c" becomes a\|b<br>c; a lone CR or LF also gives one <br>.
std::string markdown_cell(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\' || c == '|') {
            out.push_back('\\');
            out.push_back(c);
        } else if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;  // CR LF is one break
            out += "<br>";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Tab is kept; other bytes below 0x20 and DEL become \x with two hex digits, so ESC reads \x1b.
// Bytes from 0x80 up pass unchanged, so UTF-8 text survives.
std::string listing_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if ((u < 0x20 && c != '\t') || u == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", u);
            out += buf;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

std::string mappings_markdown(const std::vector<MappingRow>& rows) {
    std::string out = "| Functionality | Mapping |\n| --- | --- |\n";
    for (const MappingRow& r : rows) out += "| " + markdown_cell(r.functionality) + " | " + markdown_cell(r.mapping) + " |\n";
    return out;
}

std::string mappings_listing(const std::vector<MappingRow>& rows) {
    std::string out;
    for (const MappingRow& r : rows) out += listing_text(r.functionality) + ": " + listing_text(r.mapping) + "\n";
    return out;
}

// ---------------------------------------------------------------- store

MappingStore::MappingStore(const std::string& project_folder)
    : _file((fs::path(project_folder) / MAPPINGS_FILE).string()) {}

void MappingStore::load() {
    _rows.clear();
    // Rows are cleared first, so a failed load leaves none. The shape check is the validator
    // handed to the state file, and the dereference below relies on that same check having
    // accepted doc.
    auto doc = _file.load([](const Json& d) { return rows_from_json(d).has_value(); });
    if (doc) _rows = *rows_from_json(*doc);
}

bool MappingStore::save() {
    try {
        _file.write(rows_to_json(_rows), 2);
        _error.clear();
        return true;
    } catch (const std::exception& e) {
        _error = e.what();
        return false;
    }
}

// Only the first matching row changes; later rows with the same functionality keep their mapping.
// The whole list is saved either way, and the result is save()'s.
bool MappingStore::upsert(const std::string& functionality, const std::string& mapping) {
    bool found = false;
    for (MappingRow& r : _rows)
        if (r.functionality == functionality) {
            r.mapping = mapping;
            found = true;
            break;
        }
    if (!found) _rows.push_back({functionality, mapping});
    return save();
}

bool MappingStore::remove(const std::string& functionality) {
    std::erase_if(_rows, [&](const MappingRow& r) { return r.functionality == functionality; });
    return save();
}

// ---------------------------------------------------------------- generation

std::string map_prompt(const std::string& module_key, const std::string& source) {
    // The source goes in last: a module that happens to contain "%(rel)s" must stay as written.
    std::string text = MAP_PROMPT;
    // rfind finds the template's own %(src)s even when the module key contains that text, because
    // the template's placeholder comes after every %(rel)s. The 7 is the placeholder's length.
    replace_all(text, "%(rel)s", module_key);
    const std::size_t at = text.rfind("%(src)s");
    text.replace(at, 7, common::cp_prefix(source, MAX_MAP_SRC));
    return text;
}

// Entries that are not objects or have an empty functionality are skipped; a non-text
// functionality or mapping is kept as its JSON text. A reply without a "mappings" array gives no
// rows.
std::vector<MappingRow> rows_from_reply(const std::string& reply) {
    const Json obj = common::extract_json(reply);
    std::vector<MappingRow> rows;
    auto list = obj.find("mappings");
    if (list == obj.end() || !list->is_array()) return rows;
    for (const Json& entry : *list) {
        if (!entry.is_object()) continue;
        std::string functionality = as_text(entry, "functionality");
        if (functionality.empty()) continue;
        rows.push_back({std::move(functionality), as_text(entry, "mapping")});
    }
    return rows;
}

// Per module: the stop flag is checked first (Stopped, run ends). An unreadable file posts Skipped
// and the run goes on. Non-UTF-8 text or any exception posts Failed and ends the run, and a
// missing reply posts Stopped. End follows however the loop ends.
void generate_mappings(const std::string& project_folder, const std::vector<std::string>& modules, const Json& cfg,
                       const ChatStarter& chat, const std::atomic<bool>& stop,
                       const std::function<void(GenerationEvent)>& post) {
    using Kind = GenerationEvent::Kind;
    auto event = [](Kind kind, const std::string& module) {
        GenerationEvent e;
        e.kind = kind;
        e.module = module;
        return e;
    };
    for (const std::string& module : modules) {
        if (stop.load()) {
            post(event(Kind::Stopped, module));
            break;
        }
        auto raw = common::read_text_file((fs::path(project_folder) / module).string());
        if (!raw) {
            post(event(Kind::Skipped, module));
            continue;
        }
        GenerationEvent e = event(Kind::Rows, module);
        try {
            // Throwing sends non-UTF-8 text down the Failed path, which ends the run, unlike an
            // unreadable file, which is only skipped.
            if (!common::is_valid_utf8(*raw)) throw std::runtime_error("not UTF-8 text");
            const Json messages = Json::array({Json{{"role", "user"}, {"content", map_prompt(module, *raw)}}});
            auto call = chat(cfg, messages, MAP_SYSTEM);
            auto reply = common::wait_api_call(*call, stop);
            if (!reply) {
                post(event(Kind::Stopped, module));
                break;
            }
            e.usage = call->usage();
            const std::string model = common::json_str(cfg, "model");
            e.cost = common::cost_of(e.usage, common::price_for(cfg, model), model);
            e.rows = rows_from_reply(*reply);
        } catch (const std::exception& ex) {
            e.kind = Kind::Failed;
            e.error = ex.what();
            post(std::move(e));
            break;
        }
        post(std::move(e));
    }
    post(event(Kind::End, {}));
}

}  // namespace tarvik::kgraph
