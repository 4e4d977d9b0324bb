// tarvik-cli verify: the Verify tab's whole-project final check without a window.
//
// Running the command is the user's consent to send the mission, the recorded scope changes and
// the registered source to the home API settings' endpoint (the tab asks in a box); `--inputs`
// shows exactly that material without sending anything. The report is written where the tab
// writes it, so the tab shows a check made here on its next refresh.
#include "cli/command.hpp"

#include "common/llm_client.hpp"
#include "verify/project_check.hpp"

#include <filesystem>
#include <iostream>

namespace fs = std::filesystem;

namespace tarvik::cli {
namespace {

// One finding per line: tabs and line breaks inside a field would break the columns.
std::string one_field(std::string text) {
    for (char& c : text)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return text;
}

int cmd_verify(const std::vector<std::string>& args) {
    std::string project_arg;
    bool inputs_only = false;
    for (const auto& a : args) {
        if (a == "--inputs") inputs_only = true;
        else if (project_arg.empty() && !a.empty() && a[0] != '-') project_arg = a;
        else return usage_error("verify");
    }
    if (project_arg.empty()) return usage_error("verify");
    const std::string project = absolute(project_arg);
    std::error_code ec;
    if (!fs::is_directory(project, ec)) return fail(USAGE, "not a folder: " + project_arg);

    const verify::CheckInputs in = verify::gather_inputs(project);
    for (const auto& w : in.warnings) std::cerr << "tarvik-cli: " << w << "\n";
    const common::Json cfg = common::load_api_config();

    if (inputs_only) {
        std::cout << common::dump_json(verify::inputs_record(in, cfg), 2) << "\n";
        return OK;
    }
    if (in.mission.empty()) return fail(REFUSED, verify::NO_MISSION);
    if (in.source.source.empty()) return fail(REFUSED, verify::NO_SOURCE);

    verify::CheckOutcome outcome;
    try {
        outcome = verify::run_check(project, cfg, verify::build_prompt(in), in.mission, in.source.truncated);
    } catch (const verify::CheckError& e) {
        return fail(REFUSED, std::string("Verification failed: ") + e.what());
    }

    const common::Json& r = outcome.report;
    const common::Json& counts = r["counts"];
    std::cout << r["score"].get<int>() << "% correct (correct " << counts["correct"].get<int>() << ", incorrect "
              << counts["incorrect"].get<int>() << ", uncertain " << counts["uncertain"].get<int>() << ")\n";
    for (const auto& c : r["checks"])
        std::cout << c["verdict"].get<std::string>() << '\t' << one_field(c["requirement"].get<std::string>()) << '\t'
                  << one_field(c["evidence"].get<std::string>()) << "\n";
    std::cerr << "tarvik-cli: report written to "
              << (fs::path(project) / verify::VERIFICATION_DIR / verify::report_file_name(r)).string() << "\n";
    return counts["incorrect"].get<int>() == 0 ? OK : REFUSED;
}

}  // namespace

TARVIK_CLI_COMMAND(Command{"verify", "verify PROJECT [--inputs]",
                           "whole-project final check against the mission with the home LLM settings; exit 1 when a "
                           "requirement is judged incorrect (--inputs: print what would be sent, send nothing)",
                           cmd_verify});

}  // namespace tarvik::cli
