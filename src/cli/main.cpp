/*
 * Runs the command-line program. Each subcommand registers itself into one shared list before main
 * starts, and main picks the command whose name equals the first argument. With no arguments, help
 * goes to standard error with exit 2; the help flags print it to standard output with exit 0.
 * Before any command runs, the state-file size limit is set from the home configuration. A
 * command's exception becomes a one-line error with exit 1, and state-file problems met during the
 * run are printed after it.
 */
#include "cli/command.hpp"

#include "common/atomic_file.hpp"
#include "common/llm_client.hpp"
#include "common/paths.hpp"

#include <QCoreApplication>

#include <algorithm>
#include <filesystem>
#include <iostream>

namespace fs = std::filesystem;

namespace tarvik::cli {

namespace {
// A function-local static is built on first use, so registration from other files' static
// initialisers works whatever order those files are initialised in.
std::vector<Command>& registry() {
    static std::vector<Command> cmds;
    return cmds;
}

void print_help(std::ostream& os) {
    os << "usage: tarvik-cli COMMAND [ARGS]\n\n"
          "The headless front end of Wrenfold IDE: the same registry, version manager, code\n"
          "surgery and graph the IDE uses, for scripts and CI.\n\nCommands:\n";
    // Sorts a copy, so the help text is alphabetical while the registry keeps its registration
    // order.
    auto sorted = registry();
    std::sort(sorted.begin(), sorted.end(), [](const Command& a, const Command& b) { return a.name < b.name; });
    for (const auto& c : sorted) os << "  " << c.usage << "\n      " << c.summary << "\n";
    os << "\n  --help       this text\n  --version    the version\n\n"
          "Exit status: 0 success, 1 refused or syntax error, 2 bad usage or a path outside the project.\n";
}
}  // namespace

bool register_command(Command cmd) {
    registry().push_back(std::move(cmd));
    return true;
}

const std::vector<Command>& commands() { return registry(); }

int fail(int code, const std::string& message) {
    std::string one_line = message;
    // Keeps every error on one line: "bad\nkey" prints as "tarvik-cli: bad key".
    std::replace(one_line.begin(), one_line.end(), '\n', ' ');
    std::cerr << "tarvik-cli: " << one_line << "\n";
    return code;
}

int usage_error(const std::string& name) {
    for (const auto& c : registry())
        if (c.name == name) return fail(USAGE, "usage: tarvik-cli " + c.usage);
    return fail(USAGE, "unknown command '" + name + "' (see tarvik-cli --help)");
}

std::string absolute(const std::string& path) {
    std::error_code ec;
    // On a resolution error the error_code overload yields an empty path, so the caller gets ""
    // instead of an exception.
    return fs::weakly_canonical(fs::absolute(path), ec).string();
}

std::string key_inside(const std::string& project, const std::string& file) {
    return common::relative_key(project, file);
}

}  // namespace tarvik::cli

int main(int argc, char** argv) {
    // QCoreApplication gives child processes and Qt's file services their usual footing.
    QCoreApplication app(argc, argv);
    using namespace tarvik::cli;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        print_help(std::cerr);
        return USAGE;
    }
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        print_help(std::cout);
        return OK;
    }
    if (args[0] == "--version") {
        std::cout << "tarvik-cli " << TARVIK_VERSION << "\n";
        return OK;
    }
    // Must come before the command runs, so every state-file read it makes uses the configured
    // limit.
    tarvik::common::apply_state_file_setting(tarvik::common::load_api_config());
    for (const auto& c : commands()) {
        if (c.name == args[0]) {
            int code;
            try {
                code = c.run(std::vector<std::string>(args.begin() + 1, args.end()));
            } catch (const std::exception& e) {
                // An escaping exception, such as a FileError, still exits with 1 and one line.
                code = fail(REFUSED, e.what());
            }
            // State files that were refused or too large, whichever part of the command met them.
            for (const auto& problem : tarvik::common::take_state_problems()) std::cerr << "tarvik-cli: " << problem << "\n";
            return code;
        }
    }
    // No name matched, so usage_error reports an unknown command and exits 2.
    return usage_error(args[0]);
}
