// tarvik-cli: the headless front end of the same core the IDE uses.
//
// Each subcommand group lives in its own file and registers itself with TARVIK_CLI_COMMAND,
// so adding a subcommand never touches the dispatcher. Conventions shared by every command:
// errors are one line on standard error; exit 0 on success, 1 when the operation refused or
// found a syntax error, 2 on bad usage or a path outside the project.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace tarvik::cli {

enum Exit { OK = 0, REFUSED = 1, USAGE = 2 };

struct Command {
    std::string name;
    std::string usage;    // e.g. "scan PROJECT"
    std::string summary;  // one line for --help
    std::function<int(const std::vector<std::string>& args)> run;
};

// Registers at static-initialisation time; returns a dummy so it can seed a global.
bool register_command(Command cmd);
const std::vector<Command>& commands();

// One-line error on standard error; returns the exit code for convenience.
int fail(int code, const std::string& message);
// "usage: tarvik-cli <usage>" on standard error, exit 2.
int usage_error(const std::string& name);

// Absolute, normalised path (relative ones against the current folder).
std::string absolute(const std::string& path);
// FILE as a project-relative key; "" when it lies outside PROJECT.
std::string key_inside(const std::string& project, const std::string& file);

}  // namespace tarvik::cli

#define TARVIK_CLI_CONCAT2(a, b) a##b
#define TARVIK_CLI_CONCAT(a, b) TARVIK_CLI_CONCAT2(a, b)
#define TARVIK_CLI_COMMAND(...) \
    static const bool TARVIK_CLI_CONCAT(tarvik_cli_registered_, __LINE__) = ::tarvik::cli::register_command(__VA_ARGS__)
