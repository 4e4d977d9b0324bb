// Shared by the agent-engine benchmarks: a registered copy of the interpreter's standard library
// as the project, a fake provider on the loopback interface answering from a script at once, an
// orchestrator wired to both, and the ast.parse baseline over the same files.
#pragma once

#include "agents/orchestrator.hpp"
#include "agents/spec_store.hpp"
#include "bench_util.hpp"
#include "common/atomic_file.hpp"
#include "project_model/designations.hpp"
#include "support/fake_provider.hpp"

#include <QTemporaryDir>

#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace tarvik::bench {

// The interpreter every child process of these benchmarks runs, gates and baselines alike. A
// `python3` found first on PATH may be a version manager's shell shim that costs ten times the
// interpreter's own start; the test command's `python3` is made to mean this one too.
inline const char* const PYTHON3 = "/usr/bin/python3";
inline void pin_python3() {
    const char* path = std::getenv("PATH");
    const std::string pinned = std::string("/usr/bin") + (path && *path ? ":" + std::string(path) : "");
    ::setenv("PATH", pinned.c_str(), 1);
}


namespace fs = std::filesystem;
using common::Json;

struct StdlibProject {
    explicit StdlibProject(const fs::path& source_root) {
        root = fs::path(tmp.path().toStdString()) / "stdlib";
        for (const auto& e : fs::recursive_directory_iterator(source_root, fs::directory_options::skip_permission_denied)) {
            if (!e.is_regular_file() || e.path().extension() != ".py") continue;
            const fs::path rel = e.path().lexically_relative(source_root);
            if (rel.begin()->string() == "site-packages" || rel.begin()->string() == "dist-packages") continue;
            const fs::path dst = root / rel;
            fs::create_directories(dst.parent_path());
            fs::copy_file(e.path(), dst, fs::copy_options::overwrite_existing);
        }
        desig = std::make_unique<project_model::DesignationManager>(root.string());
        desig->reconcile_files();
        desig->save();
        auto lock = desig->lock();
        for (auto it = desig->data["modules"].begin(); it != desig->data["modules"].end(); ++it)
            if (!it.value().value("deleted", false)) files.push_back((root / it.key()).string());
    }

    // Best ast.parse time over the registered files, in CPython itself.
    double ast_parse_baseline(int runs) const {
        const std::string list = (fs::path(tmp.path().toStdString()) / "paths.txt").string();
        std::ofstream out(list);
        for (const auto& f : files) out << f << "\n";
        out.close();
        return std::atof(run_python(AST_PARSE_FILES_LOOP, {list, std::to_string(runs)}).c_str());
    }

    // Roles assigned to an agent on the fake provider ("custom": no key involved).
    Json spec(const std::string& url) const {
        Json s = agents::AgentSpecStore::default_spec();
        s["agents"]["fake"] = Json{{"provider", "custom"}, {"base_url", url}, {"model", "m"}, {"key_ref", ""}};
        for (const char* role : agents::ROLES) s["roles"][role]["agent"] = "fake";
        s["roles"]["mission"]["files"] = Json{"textwrap.py", "typing.py", "argparse.py"};
        s["run_gate"] = false;
        s["interpreter"] = PYTHON3;
        return s;
    }

    std::unique_ptr<agents::Orchestrator> engine(const std::shared_ptr<agents::EngineRecords>& records) {
        return std::make_unique<agents::Orchestrator>(root.string(), desig.get(), records, Json::object(), nullptr,
                                                      [](const Json&, const std::string&) {});
    }

    void import(agents::EngineRecords& records, const std::string& rel) {
        auto text = common::read_source_file((root / rel).string());
        records.product = Json{{"name", fs::path(rel).filename().string()},
                               {"base_name", fs::path(rel).filename().string()},
                               {"rel", rel},
                               {"source", text ? *text : ""}};
    }

    QTemporaryDir tmp;
    fs::path root;
    std::unique_ptr<project_model::DesignationManager> desig;
    std::vector<std::string> files;
};

inline std::string reply(const Json& j) { return common::dump_json(j, -1); }

inline Json mission_reply() {
    return Json{{"mission_markdown", ""},
                {"objectives", Json::array({Json{{"id", "O1"}, {"goal", "keep behaviour"}, {"status", "open"}}})},
                {"requirements", Json::array()},
                {"builder_directive", "Tidy one helper without changing behaviour."}};
}

}  // namespace tarvik::bench
