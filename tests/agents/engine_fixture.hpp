// A project, a registry, a fake provider and an orchestrator wired together, with every event the
// engine emits recorded. Roles are assigned to one roster agent that points at the fake provider
// in the chosen wire format; for the keyed formats a recognisable key is set in the environment
// so tests can prove it never reaches a file.
#pragma once

#include "agents/orchestrator.hpp"
#include "agents/spec_store.hpp"
#include "common/endpoint_trust.hpp"
#include "common/json_io.hpp"
#include "project_model/designations.hpp"
#include "support/fake_provider.hpp"
#include "support/temp_project.hpp"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarvik::testing {

// Points the process's temporary folder at a private one, so leftovers can be counted.
class PrivateTmp {
public:
    PrivateTmp() : _old(getenv("TMPDIR") ? getenv("TMPDIR") : "") { setenv("TMPDIR", _dir.path().toUtf8().constData(), 1); }
    ~PrivateTmp() {
        if (_old.empty()) unsetenv("TMPDIR");
        else setenv("TMPDIR", _old.c_str(), 1);
    }
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(_dir.path().toStdString()))
            out.push_back(e.path().filename().string());
        return out;
    }

private:
    QTemporaryDir _dir;
    std::string _old;
};


inline constexpr const char* ENGINE_KEY_VAR = "TARVIK_TEST_ENGINE_KEY";
inline constexpr const char* ENGINE_KEY = "sk-engine-SECRET-7c1f2d";

struct Event {
    std::string tag;
    common::Json payload;
};

class EngineFixture {
public:
    explicit EngineFixture(const std::string& provider = "custom") {
        setenv(ENGINE_KEY_VAR, ENGINE_KEY, 1);
        fake.start();
        records = std::make_shared<agents::EngineRecords>();
        records->spec = agents::AgentSpecStore::default_spec();
        records->spec["run_gate"] = false;
        records->spec["agents"]["fake"] = common::Json{{"provider", provider},
                                                        {"base_url", fake.url_for(provider)},
                                                        {"model", "fake-model"},
                                                        {"key_ref", provider == "custom" ? "" : ENGINE_KEY_VAR},
                                                        {"timeout", 10}};
        for (const char* role : agents::ROLES) records->spec["roles"][role]["agent"] = "fake";
        // The roster is the project's; the user confirms its endpoint for the key, as in the workspace.
        common::confirm_endpoint_for_process(fake.base(), ENGINE_KEY_VAR);
    }

    // Writes the module, registers it and imports it as the product, as the workspace does.
    void import(const std::string& rel, const std::string& source) {
        project.write(rel, source);
        registry().sync_module(rel, source);
        std::lock_guard<std::mutex> lock(records->mutex);
        records->product = common::Json{{"name", std::filesystem::path(rel).filename().string()},
                                        {"base_name", std::filesystem::path(rel).filename().string()},
                                        {"rel", rel},
                                        {"source", source}};
    }

    project_model::DesignationManager& registry() {
        if (!desig) desig = std::make_unique<project_model::DesignationManager>(project.root());
        return *desig;
    }

    agents::Orchestrator& engine() {
        if (!orch) {
            registry();
            orch = std::make_unique<agents::Orchestrator>(
                project.root(), desig.get(), records, common::Json::object(), nullptr,
                [this](const common::Json& payload, const std::string& tag) {
                    std::lock_guard<std::mutex> lock(events_mutex);
                    events.push_back({tag, payload});
                });
        }
        return *orch;
    }
    // A fresh orchestrator over the same records, as the workspace builds one per operation.
    agents::Orchestrator& fresh_engine() {
        orch.reset();
        return engine();
    }

    common::Json product(const char* key) {
        std::lock_guard<std::mutex> lock(records->mutex);
        return records->product.contains(key) ? records->product[key] : common::Json();
    }
    void set_product(const char* key, common::Json value) {
        std::lock_guard<std::mutex> lock(records->mutex);
        records->product[key] = std::move(value);
    }
    void set_spec(const char* key, common::Json value) {
        std::lock_guard<std::mutex> lock(records->mutex);
        records->spec[key] = std::move(value);
    }
    void unassign(const char* role) {
        std::lock_guard<std::mutex> lock(records->mutex);
        records->spec["roles"][role]["agent"] = "";
    }

    std::vector<common::Json> payloads(const std::string& tag) {
        std::lock_guard<std::mutex> lock(events_mutex);
        std::vector<common::Json> out;
        for (const auto& e : events)
            if (e.tag == tag) out.push_back(e.payload);
        return out;
    }
    // The last `_ws` / `_role_status` text for a role (mode "set" or a status).
    std::string last_text(const std::string& tag, const std::string& role) {
        std::string out;
        for (const auto& p : payloads(tag))
            if (p[0] == role && (tag != "_ws" || p[1] == "set")) out = p.back().get<std::string>();
        return out;
    }
    // All `_ws` texts of a role in order, whatever the mode, joined.
    std::string workspace_log(const std::string& role) {
        std::string out;
        for (const auto& p : payloads("_ws"))
            if (p[0] == role) out += p[2].get<std::string>();
        return out;
    }

    common::Json read_json(const std::string& rel) { return common::parse_json(project.read(rel)); }

    // The prompt (last user message) of the n-th request the provider received.
    std::string prompt_of(std::size_t n) {
        auto reqs = fake.requests();
        if (n >= reqs.size()) return "<no request " + std::to_string(n) + ">";
        common::Json body = reqs[n].json();
        common::Json msgs = body["messages"];
        for (auto it = msgs.rbegin(); it != msgs.rend(); ++it)
            if ((*it)["role"] == "user") {
                const common::Json& c = (*it)["content"];
                if (c.is_string()) return c.get<std::string>();
                return c.dump();
            }
        return "";
    }

    TempProject project;
    FakeProvider fake;
    std::shared_ptr<agents::EngineRecords> records;
    std::unique_ptr<project_model::DesignationManager> desig;
    std::unique_ptr<agents::Orchestrator> orch;
    std::mutex events_mutex;
    std::vector<Event> events;
};

// Every regular file under the folder whose bytes contain the needle.
inline std::vector<std::string> files_containing(const std::string& folder, const std::string& needle) {
    std::vector<std::string> hits;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.find(needle) != std::string::npos) hits.push_back(it->path().string());
    }
    return hits;
}

inline std::string json_reply(const common::Json& j) { return common::dump_json(j, 1); }

}  // namespace tarvik::testing
