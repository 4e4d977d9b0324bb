// Runs the built tarvik-cli as a real child process, the way scripts and hooks run it.
#pragma once

#include "common/process.hpp"

#include <string>
#include <vector>

namespace tarvik::testing {

struct CliOptions {
    std::string stdin_data;  // nothing written when empty
    std::string cwd;         // the test's own folder when empty
    std::string home;        // HOME for the child; inherited when empty
    int timeout_ms = 60000;
};

inline common::ProcessResult run_cli(std::vector<std::string> args, const CliOptions& opt = {}) {
    common::ProcessRequest req;
    req.program = TARVIK_CLI_PATH;
    req.args = std::move(args);
    req.cwd = opt.cwd;
    req.timeout_ms = opt.timeout_ms;
    if (!opt.stdin_data.empty()) req.stdin_data = opt.stdin_data;
    if (!opt.home.empty()) req.env["HOME"] = opt.home;
    return common::run_process(req);
}

}  // namespace tarvik::testing
