// tarvik-cli annotate: the IDE's two annotation commands without a window. With FILE the
// module's descriptions are written (its unsaved-in-registry definitions are registered from
// the file first); without it, the project block's overview. The provider is the one of
// ~/.tarvik_config.json; the key comes from the environment variable it names.
#include "cli/command.hpp"
#include "cli/project_args.hpp"

#include "common/json_io.hpp"
#include "common/llm_client.hpp"
#include "project_model/annotation.hpp"

#include <iostream>

namespace tarvik::cli {
namespace {

int cmd_annotate(const std::vector<std::string>& args) {
    if (args.empty() || args.size() > 2) return usage_error("annotate");
    Target t;
    int code = OK;
    const bool with_file = args.size() == 2;
    if (!resolve(args, "annotate", with_file, &t, &code)) return code;
    const common::Json cfg = common::load_api_config();
    const std::string provider = common::json_str(cfg, "provider");
    project_model::AnnotationOutcome outcome;
    if (with_file) {
        std::string text;
        if (!read_module(t, args[1], &text, &code)) return code;
        auto& reg = open_registry(t.root);
        std::cout << "Annotating " << t.key << " via " << provider << "/" << common::json_str(cfg, "model")
                  << "\xE2\x80\xA6" << std::endl;
        outcome = project_model::annotate_module(reg, t.key, text, cfg);
    } else {
        auto& reg = open_registry(t.root);
        std::cout << "Annotating project overview via " << provider << "\xE2\x80\xA6" << std::endl;
        outcome = project_model::annotate_project(reg, cfg);
    }
    if (!outcome.ok) return fail(REFUSED, outcome.message);
    std::cout << outcome.message << "\n";
    return OK;
}

}  // namespace

TARVIK_CLI_COMMAND(Command{"annotate", "annotate PROJECT [FILE]",
                           "have the configured LLM describe FILE's module and its entities, or without FILE the "
                           "project overview, in designations.json",
                           cmd_annotate});

}  // namespace tarvik::cli
