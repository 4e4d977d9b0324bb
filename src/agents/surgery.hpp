// Code surgery: one-definition edits of Python source held in memory.
//
// The builder agent answers with a change set (replacement functions, new definitions, import
// lines) instead of a whole file; these functions apply it to the complete base text, whatever
// its size. Every edit parses its own result, so a caller either gets source that parses or a
// SurgeryError and keeps its previous text. Nothing here touches a file.
//
// Text model: lines end as CPython ends them (CR LF, LF or a lone CR), each keeping its own
// terminator, so CR LF files, CR-only and mixed endings and the presence or absence of a final
// line break survive an edit outside the lines it rewrites; new lines take the terminator of the
// line they are written at. A leading byte-order mark stays in place. Line numbers are CPython's
// (the `def`/`class` keyword line, not a decorator's).
//
// Every edit byte-compiles its result (with the embedded interpreter; nothing runs) and checks
// that the definition or import it wrote is found where it was written; otherwise it refuses and
// the caller keeps its text. Modules above MAX_MODULE_BYTES and proposals above
// MAX_PROPOSAL_BYTES are refused before any work: far past any real module, and the parser's
// memory grows to hundreds of times the text.
//
// All functions are pure and may run on any thread concurrently (parsing goes through
// common::pyast, which takes the GIL per parse).
#pragma once

#include "common/chain.hpp"
#include "project_model/module_size.hpp"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::agents {

using common::Chain;
using common::ChainLink;

using project_model::MAX_MODULE_BYTES;
inline constexpr std::size_t MAX_PROPOSAL_BYTES = 1u << 20;

// The two ways an edit fails. Callers usually treat them alike (the message goes into the
// builder's repair notes); the kind is there for hosts that colour them differently.
class SurgeryError : public std::runtime_error {
public:
    enum class Kind { Refused, Syntax };
    SurgeryError(Kind kind, const std::string& message) : std::runtime_error(message), kind(kind) {}
    bool is_syntax() const { return kind == Kind::Syntax; }
    Kind kind;
};

// " A..b " -> [("?", "A"), ("?", "b")]: trimmed at both ends, split at dots, empty pieces
// dropped, pieces themselves not trimmed.
Chain chain_of(std::string_view dotted);

// One line per class, function and method reachable through direct bodies, depth first:
//   Store.save  ·  def save(self, path)  [lines 40-52]
// "(no definitions)" when there are none; "(unparseable: <parser message>)" on a syntax error.
// Never throws for bad source.
std::string module_skeleton(std::string_view source);

// A proposal as an LLM wrote it, made ready to indent: lines of only spaces/tabs emptied, the
// common leading run of spaces/tabs removed (a tab never matches a space), line feeds (only)
// stripped from both ends.
std::string normalize_proposal(std::string_view proposed);

// Replaces the function at `chain` (with its decorators) by the proposal, re-indented to the old
// `def` line's indentation. Throws SurgeryError.
std::string splice(std::string_view source, const Chain& chain, std::string_view proposed);

// Adds one def/class at module scope (scope "") or at the end of the class named by the dotted
// scope; a class whose body sits on its header line ("class A: pass") gets that body moved onto
// a line of its own first. Throws SurgeryError.
std::string add_definition(std::string_view source, std::string_view scope, std::string_view proposed);

struct ImportsResult {
    std::string source;
    std::vector<std::string> inserted;  // the wanted lines actually inserted, trimmed, in order
};

// Inserts the wanted import lines that are valid single imports and not already present as a
// line anywhere in the source, after the last top-level import (else after a leading docstring,
// else at the top); `from __future__` imports go where Python requires them, after the docstring
// and the future imports already there. Throws SurgeryError (Syntax) when the module or the
// result does not compile.
ImportsResult ensure_imports(std::string_view source, const std::vector<std::string>& wanted);

// The dotted name of the innermost definition enclosing the last "line N" of a traceback,
// qualified by its nearest enclosing class: {} or {"Class.method"} / {"func"}. Never throws
// for bad input.
std::vector<std::string> traceback_focus(std::string_view source, std::string_view evidence);

}  // namespace tarvik::agents
