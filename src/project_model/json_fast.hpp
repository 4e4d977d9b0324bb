// A JSON reader for large insertion-ordered documents (the registry reaches ~10 MB on a
// 300 000-line project).
//
// Why not nlohmann's own parser: it inserts each object member into the ordered map as a null
// and fills it afterwards, and the map is a std::vector of pair<const std::string, json>, whose
// move is not noexcept. Every growth of a large object therefore deep-copies all the members
// parsed so far; for the registry's "modules" object that copies the whole registry about twice,
// and the copies' memory dominates the load. This reader collects each container's members
// first and builds it once at its final size.
//
// It only takes the fast road for input it fully understands (plain UTF-8, the usual escapes,
// numbers in JSON's grammar). Anything else, including every malformed document, is handed to
// nlohmann's parser, so the result and the error messages are exactly nlohmann's.
#pragma once

#include "common/json_io.hpp"

#include <string_view>

namespace tarvik::project_model {

// Same contract as common::parse_json: the value, or nlohmann::json::parse_error (also for
// nesting deeper than common::MAX_JSON_DEPTH).
common::Json parse_json_fast(std::string_view text);

// Receives a document as events (nothing is built). Strings are views valid during the call.
// A sink throws JsonEventsStop to end the scan early.
struct JsonEvents {
    virtual ~JsonEvents() = default;
    virtual void begin_object() = 0;
    virtual void end_object() = 0;
    virtual void begin_array() = 0;
    virtual void end_array() = 0;
    virtual void key(std::string_view name) = 0;
    virtual void string(std::string_view value) = 0;
    virtual void scalar(const common::Json& value) = 0;  // number, boolean or null
};
struct JsonEventsStop {};

// Feeds the document to the sink; false when the text leaves the fast road (anything
// nlohmann would refuse, nesting deeper than common::MAX_JSON_DEPTH and a few legal
// rarities) or the sink stopped. The sink may have seen
// part of the document either way.
bool scan_json_events(std::string_view text, JsonEvents& sink);

// Adds a member at the end of an object without the deep copies a growing ordered map makes
// (see above); an existing member of that name is replaced in place.
common::Json& append_member(common::Json& object, const std::string& key, common::Json value);
// The same for a name the caller knows is absent, without looking for it (large buckets).
common::Json& append_absent_member(common::Json& object, const std::string& key, common::Json value);

}  // namespace tarvik::project_model
