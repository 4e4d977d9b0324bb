// Prompt texts of the three roles. Their wording is part of the engine's contract with the
// models (and with recorded conversations), so they change only together with the readers of
// the replies they ask for.
#include "agents/orchestrator_prompts.hpp"

#include <stdexcept>

namespace tarvik::agents::prompts {

// Copies the template left to right, replacing each "%(name)s" with the value whose key equals
// name; text before each place is copied unchanged. Places the template does not name are ignored.
// For example, "a %(x)s b" with {{"x", "1"}} gives "a 1 b".
std::string fill(std::string_view tmpl, const Places& places) {
    std::string out;
    // The extra 1024 is only a guess at room for the values; it changes allocation, not the
    // result.
    out.reserve(tmpl.size() + 1024);
    std::size_t i = 0;
    while (i < tmpl.size()) {
        std::size_t open = tmpl.find("%(", i);
        // A "%(" with no later ")s" ends the scan, and everything from the last consumed place
        // onward is copied unchanged by the final append.
        if (open == std::string_view::npos) break;
        // The name runs to the first ")s" after the opening, so it may hold any characters, spaces
        // included.
        std::size_t close = tmpl.find(")s", open + 2);
        if (close == std::string_view::npos) break;
        out.append(tmpl.substr(i, open - i));
        std::string_view name = tmpl.substr(open + 2, close - open - 2);
        // The whole list is searched on every place, so with duplicate keys the last pair wins.
        const std::string* value = nullptr;
        for (const auto& [k, v] : places)
            if (k == name) value = &v;
        // Thrown before the value would be missing from the prompt, so a reply is never asked for
        // with a place silently blank.
        if (!value) throw std::logic_error("prompt place without a value: " + std::string(name));
        out += *value;
        // Scanning resumes after the inserted value's place in the template, not in `out`, so a
        // value containing "%(...)s" is never expanded.
        i = close + 2;
    }
    // Also copies a trailing unterminated "%(" unchanged.
    out.append(tmpl.substr(i));
    return out;
}

// Mission role prompt; callers must supply instructions, base_name, base, project_context,
// feedback and guidance. The reply keys mission_markdown, objectives, requirements and
// builder_directive are what the mission step reads back, and feedback and guidance each sit on
// their own line, so an empty value leaves a blank line.
const char* const OBJECTIVES_USER = R"PROMPT(You are Agent 1, the persistent Mission coordinator.
Update the canonical mission document only when feedback or user guidance
changes the project scope. Preserve every still-valid requirement and every
known-good area. Then turn the resulting mission into a structured,
modulable set of objectives and a directive for the builder agent this
cycle. Objectives must be concrete and individually checkable — they are
adjusted across cycles to deal with bugs. Respond ONLY with JSON:
{"mission_markdown": "the complete updated canonical mission specification",
 "objectives": [{"id": "O1", "goal": "concrete checkable goal",
  "status": "open", "notes": ""}],
 "requirements": ["R1. testable requirement the finished code must
 satisfy (these seed the Verify rubric — write them as if a harness
 will execute them)", "R2. ..."],
 "builder_directive": "the prompt that will be delegated to the builder:
 exactly what to build or change this cycle"}
INSTRUCTIONS (verbatim):
%(instructions)s
BASE FILE (%(base_name)s) — STRUCTURE SKELETON (the builder receives the
actual code; nothing is truncated at build time):
%(base)s
PROJECT FILES AVAILABLE TO MISSION (project-wide context):
%(project_context)s
%(feedback)s
%(guidance)s
)PROMPT";

// From-scratch build prompt with places directive, objectives, evidence and guidance. Evidence and
// guidance are adjacent with no separator, so each value must bring its own heading and line
// breaks.
const char* const BUILD_FILE_USER = R"PROMPT(You are the builder, building FROM SCRATCH. Produce
the COMPLETE file this cycle — full source, not a fragment and not a diff.
DIRECTIVE FROM THE MISSION AGENT:
%(directive)s
OBJECTIVES:
%(objectives)s
%(evidence)s%(guidance)s
Respond ONLY with JSON:
{"filename": "suggested file name with extension",
 "file": "the complete source",
 "summary": "one paragraph: what you built or changed"}
)PROMPT";

// Sent after a failed byte-compile with the error text and the builder's own file; it asks for the
// same three reply keys as the from-scratch build.
const char* const BUILD_FIX_USER = R"PROMPT(Your file failed to byte-compile. Fix it and return
the COMPLETE corrected source. Respond ONLY with JSON:
{"filename": "...", "file": "the complete corrected source",
 "summary": "what you fixed"}
COMPILE ERROR:
%(error)s
YOUR FILE:
%(file)s
)PROMPT";

// First half of a change-set build for a large base file: the builder names which dotted chains it
// will change and which it only needs to see, before any code is shown.
const char* const PLAN_TARGETS_USER = R"PROMPT(You are the builder, planning a CHANGE SET against
an existing file that is too large to show whole. From the skeleton,
list which existing functions you must SEE AND CHANGE, and which you
must only SEE for context. Use dotted chains exactly as the skeleton
shows them (e.g. "ClassName.method" or "top_level_function").
DIRECTIVE FROM THE MISSION AGENT:
%(directive)s
OBJECTIVES:
%(objectives)s
FILE SKELETON (%(base_name)s):
%(skeleton)s
GRAPH MEMORY (call structure — plan seams, not just sites):
%(kg)s
%(evidence)s%(guidance)s
Respond ONLY with JSON:
{"change_targets": ["Chain.one", "chain_two"],
 "context_targets": ["Chain.related"],
 "reasoning": "one paragraph"}
)PROMPT";

// Second half of a change-set build; its places are directive, objectives, base_name, skeleton,
// kg, caller_code, code_label, code, evidence, pitfalls, repair and guidance. code_label directly
// follows "CURRENT CODE", so a non-empty label must start with its own space. Literal JSON braces
// are safe because only "%(...)s" is a place.
const char* const BUILD_CHANGESET_USER = R"PROMPT(You are the builder. Amend the existing file by
CHANGE SET — do NOT return the whole file. Every value in "changes" must
be ONE complete function definition replacing the function at that
dotted chain. New top-level or class-scope definitions go in
"additions". Import lines the changes need go in "imports" (existing
imports are never removed).
DIRECTIVE FROM THE MISSION AGENT:
%(directive)s
OBJECTIVES:
%(objectives)s
FILE SKELETON (%(base_name)s):
%(skeleton)s
GRAPH MEMORY (who calls / is called by what you are touching — every
caller listed is a contract your change must keep working):
%(kg)s
%(caller_code)s
CURRENT CODE%(code_label)s:
%(code)s
%(evidence)s%(pitfalls)s%(repair)s
%(guidance)s
Respond ONLY with JSON:
{"changes": {"ClassName.method": "complete amended def", "func": "..."},
 "additions": [{"scope": "" , "code": "complete new def or class"},
               {"scope": "ClassName", "code": "complete new method def"}],
 "imports": ["import x", "from y import z"],
 "summary": "one paragraph: what changed and why"}
If no change is needed: {"changes": {}, "additions": [], "imports": [],
 "summary": "..."}
)PROMPT";

// Review prompt filled by step_review with objectives, guidance, gates, summary, name, view_label
// and file; the reply keys satisfactory, objectives_status, notes, new_requirements and
// message_to_mission are the ones step_review reads.
const char* const REVIEW_PRODUCT_USER = R"PROMPT(Judge this cycle's product against the
objectives. If unsatisfactory, your message goes to the mission agent,
which will revise the objectives and re-direct the builder. Respond ONLY
with JSON:
{"satisfactory": true_or_false,
 "working_percentage": 0_to_100,
 "parts": [{"chain":"Class.method", "designation":"P1M1C1F1", "score":0_to_100, "status":"sound or needs_work", "evidence":"diff line, traceback or gate"}],
 "remaining": ["specific confined repair"],
 "objectives_status": {"O1": "done" or "open" or "blocked"},
 "notes": "your assessment — every criticism must cite a diff line or a
 gate result; vibes are not findings",
 "new_requirements": ["R?. if not satisfactory: NEW testable requirements
 that would have caught what is wrong — these flow into the rubric",
 "..."],
 "message_to_mission": "if not satisfactory: what must be revised and why;
 else empty"}
OBJECTIVES:
%(objectives)s
%(guidance)s
ORACLE GATES: %(gates)s
BUILDER SUMMARY: %(summary)s
PRODUCT (%(name)s) — %(view_label)s:
%(file)s
)PROMPT";

}  // namespace tarvik::agents::prompts
