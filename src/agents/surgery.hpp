// Code surgery: one-definition edits of Python source held in memory.
//
// The builder agent answers with a change set (replacement functions, new definitions, import
// lines) instead of a whole file; these functions apply it to the complete base text, whatever
// its size. Every edit parses its own result, so a caller either gets source that parses or a
// SurgeryError and keeps its previous text. Nothing here touches a file.
//
// Text model: a line is the text between two line feeds; a CR before an LF stays part of its
// line. Text is split and rejoined at LF only, so CR LF files, mixed endings and the presence or
// absence of a final line feed survive an edit outside the lines it rewrites. Line numbers are
// CPython's (the `def`/`class` keyword line, not a decorator's).
//
// All functions are pure and may run on any thread concurrently (parsing goes through
// common::pyast, which takes the GIL per parse).
#pragma once

#include "common/chain.hpp"

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::agents {

using common::Chain;
using common::ChainLink;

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
// scope. Throws SurgeryError.
std::string add_definition(std::string_view source, std::string_view scope, std::string_view proposed);

struct ImportsResult {
    std::string source;
    std::vector<std::string> inserted;  // the wanted lines actually inserted, trimmed, in order
};

// Inserts the wanted import lines that are valid single imports and not already present as a
// line anywhere in the source, after the last top-level import (else after a leading docstring,
// else at the top). Throws SurgeryError (Syntax) when the module or the result does not parse.
ImportsResult ensure_imports(std::string_view source, const std::vector<std::string>& wanted);

// The dotted name of the innermost definition enclosing the last "line N" of a traceback,
// qualified by its nearest enclosing class: {} or {"Class.method"} / {"func"}. Never throws
// for bad input.
std::vector<std::string> traceback_focus(std::string_view source, std::string_view evidence);

}  // namespace tarvik::agents
