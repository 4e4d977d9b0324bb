// The sample project of examples/shop copied into a temporary project, registered by tarvik-cli
// and its "local" agent pointed at a fake provider: the project the CLI's agent tests drive.
#pragma once

#include "common/atomic_file.hpp"
#include "common/json_io.hpp"
#include "support/cli_runner.hpp"
#include "support/fake_provider.hpp"
#include "support/temp_project.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace tarvik::testing {

// The repository's examples/ folder.
inline std::string examples_dir() {
    return (std::filesystem::path(TARVIK_TEST_DATA_DIR).parent_path().parent_path() / "examples").string();
}

struct ShopProject {
    ShopProject() {
        fake.start();
        std::filesystem::copy(examples_dir() + "/shop", p.root(),
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
        EXPECT_EQ(run_cli({"scan", p.root()}, {.timeout_ms = 120000}).exit_code, 0);
        common::Json spec = common::parse_json(p.read("agents/spec.json"));
        spec["agents"]["local"]["base_url"] = fake.url_for("custom");
        common::atomic_write_json(p.path("agents/spec.json"), spec);
    }
    std::string cart() const { return p.path("cart.py"); }

    TempProject p;
    FakeProvider fake;
};

}  // namespace tarvik::testing
