// tarvik-cli subcommands over code surgery and the evolution log.
//
// Source files are read as raw bytes and the results printed as they are, so a CR LF file or one
// without a final line feed comes back with exactly the endings the edit preserved; nothing is
// written to FILE. A refusal or a syntax error prints its message as one line and exits 1.
#include "cli/command.hpp"

#include "agents/evolution.hpp"
#include "agents/surgery.hpp"
#include "common/atomic_file.hpp"

#include <filesystem>
#include <iostream>
#include <iterator>

namespace fs = std::filesystem;

namespace tarvik::cli {
namespace {

using agents::SurgeryError;

// The size limits of the surgery calls, checked before a byte is read.
constexpr std::size_t MODULE_LIMIT = agents::MAX_MODULE_BYTES;
constexpr std::size_t PROPOSAL_LIMIT = agents::MAX_PROPOSAL_BYTES;

// Returns true, with *code already set to the refusal, only when size exceeds limit. The limit is
// shown in whole MB by shifting out 20 bits: for example, size 3000000 against a limit of 2097152
// gives "(3000000 bytes; the limit is 2 MB)".
bool too_large(const std::string& arg, std::size_t size, std::size_t limit, int* code) {
    if (size <= limit) return false;
    *code = fail(REFUSED, arg + " is too large (" + std::to_string(size) + " bytes; the limit is " +
                              std::to_string(limit >> 20) + " MB)");
    return true;
}

// FILE's bytes; "-" reads standard input (handy for evidence piped from a failing run).
bool read_input(const std::string& arg, std::size_t limit, std::string* out, int* code) {
    // Standard input has no size to check up front, so it is read in 64 KiB chunks. The loop also
    // runs for a short final read, which fails the stream but still has gcount() > 0, so the tail
    // bytes are not lost.
    if (arg == "-") {
        std::string text;
        char buf[65536];
        while (std::cin.read(buf, sizeof buf) || std::cin.gcount() > 0) {
            text.append(buf, static_cast<std::size_t>(std::cin.gcount()));
            // Checked after each chunk, so at most limit plus one chunk is held before refusing.
            // too_large is certain to return true here, so this returns false with *code set.
            if (text.size() > limit) return !too_large(arg, text.size(), limit, code);
        }
        *out = std::move(text);
        return true;
    }
    std::error_code ec;
    if (!fs::is_regular_file(arg, ec)) {
        *code = fail(USAGE, "no such file: " + arg);
        return false;
    }
    // With an error_code, file_size reports a failure as the largest size_t value, so an
    // unreadable size is refused as too large rather than read.
    if (too_large(arg, static_cast<std::size_t>(fs::file_size(arg, ec)), limit, code)) return false;
    auto text = common::read_text_file(arg);
    if (!text) {
        *code = fail(USAGE, "cannot read " + arg);
        return false;
    }
    *out = std::move(*text);
    return true;
}

// Runs one edit; a SurgeryError becomes its one-line message and exit 1.
template <class Fn>
int run_edit(Fn&& fn) {
    // Only SurgeryError becomes exit 1; any other exception leaves run_edit uncaught.
    try {
        fn();
        return OK;
    } catch (const SurgeryError& e) {
        return fail(REFUSED, e.what());
    }
}

int cmd_skeleton(const std::vector<std::string>& args) {
    if (args.size() != 1) return usage_error("skeleton");
    std::string src;
    int code = OK;
    if (!read_input(args[0], MODULE_LIMIT, &src, &code)) return code;
    std::cout << agents::module_skeleton(src) << "\n";
    return OK;
}

int cmd_splice(const std::vector<std::string>& args) {
    if (args.size() != 3) return usage_error("splice");
    std::string src, proposal;
    int code = OK;
    if (!read_input(args[0], MODULE_LIMIT, &src, &code) || !read_input(args[2], PROPOSAL_LIMIT, &proposal, &code))
        return code;
    // The spliced text is printed with no newline added; appending one would change the file's
    // final line ending.
    return run_edit([&] { std::cout << agents::splice(src, agents::chain_of(args[1]), proposal); });
}

int cmd_add(const std::vector<std::string>& args) {
    if (args.size() != 3) return usage_error("add");
    std::string src, proposal;
    int code = OK;
    if (!read_input(args[0], MODULE_LIMIT, &src, &code) || !read_input(args[2], PROPOSAL_LIMIT, &proposal, &code))
        return code;
    // SCOPE goes through as given; the empty string means module scope.
    return run_edit([&] { std::cout << agents::add_definition(src, args[1], proposal); });
}

int cmd_imports(const std::vector<std::string>& args) {
    if (args.size() < 2) return usage_error("imports");
    std::string src;
    int code = OK;
    if (!read_input(args[0], MODULE_LIMIT, &src, &code)) return code;
    const std::vector<std::string> wanted(args.begin() + 1, args.end());
    // Inserted lines are reported on stderr so that stdout carries only the edited source and can
    // be redirected straight to a file.
    return run_edit([&] {
        agents::ImportsResult r = agents::ensure_imports(src, wanted);
        for (const auto& line : r.inserted) std::cerr << "inserted: " << line << "\n";
        std::cout << r.source;
    });
}

int cmd_focus(const std::vector<std::string>& args) {
    if (args.size() != 2) return usage_error("focus");
    std::string src, evidence;
    int code = OK;
    if (!read_input(args[0], MODULE_LIMIT, &src, &code) || !read_input(args[1], MODULE_LIMIT, &evidence, &code))
        return code;
    // One chain per line; when the traceback points at no definition, nothing is printed and the
    // exit is still OK.
    for (const auto& chain : agents::traceback_focus(src, evidence)) std::cout << chain << "\n";
    return OK;
}

int cmd_evolution(const std::vector<std::string>& args) {
    if (args.size() < 2) return usage_error("evolution");
    const std::string& op = args[1];
    // Counting PROJECT and op, "pitfalls" needs exactly three arguments (NAME last) and undo or
    // redo exactly two. For example, "evolution P undo X" is a usage error.
    const bool is_pitfalls = op == "pitfalls";
    if (!(is_pitfalls ? args.size() == 3 : args.size() == 2) || !(is_pitfalls || op == "undo" || op == "redo"))
        return usage_error("evolution");
    std::error_code ec;
    // The folder test uses the path as given; only the log gets the absolute form.
    if (!fs::is_directory(args[0], ec)) return fail(USAGE, "not a project folder: " + args[0]);

    agents::EvolutionLog log(absolute(args[0]));
    if (is_pitfalls) {
        std::cout << log.pitfalls(args[2]) << "\n";
        return OK;
    }
    try {
        // A step that cannot be taken comes back as done == false and prints its message as a
        // refusal. A write failure inside the log surfaces as FileError and is reported the same
        // way.
        auto [done, message] = op == "undo" ? log.undo() : log.redo();
        if (!done) return fail(REFUSED, message);
        std::cout << message << "\n";
        return OK;
    } catch (const common::FileError& e) {
        return fail(REFUSED, e.what());
    }
}

}  // namespace

// Each registration ties a command name to its usage line, help text and handler; the usage
// strings are what usage_error refers to by name.
TARVIK_CLI_COMMAND(Command{"skeleton", "skeleton FILE",
                           "print the module's classes and functions with their line ranges", cmd_skeleton});
TARVIK_CLI_COMMAND(Command{"splice", "splice FILE CHAIN PROPOSAL_FILE",
                           "print FILE with the function CHAIN (e.g. Class.method) replaced by the proposal",
                           cmd_splice});
TARVIK_CLI_COMMAND(Command{"add", "add FILE SCOPE PROPOSAL_FILE",
                           "print FILE with the proposed def/class added to class SCOPE (\"\" = module scope)",
                           cmd_add});
TARVIK_CLI_COMMAND(Command{"imports", "imports FILE LINE...",
                           "print FILE with the missing import lines inserted (each reported on stderr)",
                           cmd_imports});
TARVIK_CLI_COMMAND(Command{"focus", "focus FILE EVIDENCE_FILE",
                           "print the definition (Class.method) enclosing the traceback's last line, if any",
                           cmd_focus});
TARVIK_CLI_COMMAND(Command{"evolution", "evolution PROJECT undo|redo|pitfalls NAME",
                           "step the project's evolution log back or forth, or print NAME's recorded pitfalls",
                           cmd_evolution});

}  // namespace tarvik::cli
