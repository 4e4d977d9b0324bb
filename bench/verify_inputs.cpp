// Gathering the final check's inputs over a large registered project, against reading the bytes
// of the same registered files, measured in the same run.
//
// The corpus (default: the interpreter's standard library) is copied into a temporary project and
// registered, with a mission and an evolution log of 300 entries. The source budget of 220 000
// characters is reached after a few modules; the gathering must stop reading there, so it should
// cost no more than reading every registered file once. Timed in-process, best of N, page cache
// warm for both:
//   (a) gather_inputs over the registry held in memory: what the Verify tab does on the UI thread
//       at every refresh and before every check;
//   (b) gather_inputs opening designations.json from disk: what `tarvik-cli verify` does;
//   baseline: reading the bytes of every registered (live) module file.
// (b) is printed with the time of loading the registry alone: the registry must be read whole to
// know the modules, whatever the budget.
// Target: (a) <= 1.5 x baseline. For reference, reading only the files whose text was sent.
//
// usage: bench_verify_inputs [--corpus DIR] [--runs N]
#include "bench_util.hpp"
#include "common/atomic_file.hpp"
#include "project_model/designations.hpp"
#include "verify/project_check.hpp"

#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using tarvik::common::Json;

namespace {

double best_of(int runs, const std::function<void()>& fn) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        fn();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

std::size_t read_bytes(const std::vector<std::string>& files) {
    std::size_t total = 0;
    std::string buf;
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        in.seekg(0, std::ios::end);
        buf.resize(static_cast<std::size_t>(std::max<std::streamoff>(0, in.tellg())));
        in.seekg(0);
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        total += static_cast<std::size_t>(in.gcount());
    }
    return total;
}

std::string default_corpus() {
    for (const char* c : {"/usr/lib/python3.11", "/usr/lib/python3.12", "/usr/lib/python3"})
        if (fs::is_directory(c)) return c;
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    std::string corpus = default_corpus();
    int runs = 7;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--corpus") corpus = argv[i + 1];
        else if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    }
    if (corpus.empty() || !fs::is_directory(corpus)) {
        std::cerr << "no corpus folder (use --corpus DIR)\n";
        return 2;
    }

    QTemporaryDir tmp;
    const std::string project = tmp.path().toStdString();
    std::size_t copied = 0;
    for (auto it = fs::recursive_directory_iterator(corpus, fs::directory_options::skip_permission_denied);
         it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().filename().string();
        if (it->is_directory() && (name == "site-packages" || name == "dist-packages" || name == "__pycache__")) {
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file() || it->path().extension() != ".py") continue;
        const fs::path dest = fs::path(project) / it->path().lexically_relative(corpus);
        fs::create_directories(dest.parent_path());
        fs::copy_file(it->path(), dest, fs::copy_options::overwrite_existing);
        ++copied;
    }
    tarvik::common::atomic_write(project + "/agents/instructions_mission.md",
                                 "# Mission\n\nThe standard library, registered as one project.\n");
    Json log = Json::array();
    for (int i = 0; i < 300; ++i)
        log.push_back(Json{{"ts", "2026-01-01T00:00:00"},
                           {"agent", i % 3 == 0 ? "user/planning" : "builder"},
                           {"job", i % 3 == 0 ? "mission specification updated from Planning" : "1 change(s) applied"},
                           {"reason", "entry " + std::to_string(i)},
                           {"diff", "--- a\n+++ b\n@@ -1 +1 @@\n-old\n+new line " + std::to_string(i)},
                           {"verdict", i % 3 == 0 ? "scope_change" : "pass"}});
    tarvik::common::atomic_write_json(project + "/agents/evolution.json", log);

    std::cout << "registering " << copied << " modules from " << corpus << " ..." << std::endl;
    tarvik::project_model::DesignationManager registry(project);
    registry.reconcile_files();
    registry.save();
    const Json data = registry.snapshot();

    std::vector<std::string> live;
    for (auto it = data["modules"].begin(); it != data["modules"].end(); ++it)
        if (!it.value().value("deleted", false)) live.push_back((fs::path(project) / it.key()).string());

    tarvik::verify::CheckInputs in;
    std::size_t bytes = 0;
    // Warm the page cache for everything that is timed.
    read_bytes(live);
    in = tarvik::verify::gather_inputs(project, data);

    const double t_mem = best_of(runs, [&] { in = tarvik::verify::gather_inputs(project, data); });
    const double t_disk = best_of(runs, [&] { in = tarvik::verify::gather_inputs(project); });
    const double t_all = best_of(runs, [&] { bytes = read_bytes(live); });
    const double t_registry = best_of(runs, [&] { tarvik::project_model::DesignationManager loaded(project); });

    std::vector<std::string> sent;
    for (const auto& f : live) {
        const std::string key = fs::relative(f, project).generic_string();
        if (in.source.source.find("--- FILE: " + key + " ---\n") != std::string::npos) sent.push_back(f);
    }
    const double t_sent = best_of(runs, [&] { read_bytes(sent); });

    std::printf("modules registered: %d, read by the gathering: %zu, listed as truncated: %zu\n",
                in.source.registered, sent.size(), in.source.truncated.size());
    std::printf("source sent: %zu bytes of %zu bytes registered; change records: %zu\n", in.source.source.size(),
                bytes, in.changes.size());
    std::printf("(a) gather, registry in memory     %9.3f ms   ratio to baseline %.3f  (target <= 1.5)\n",
                t_mem * 1e3, t_mem / t_all);
    std::printf("(b) gather, registry from disk     %9.3f ms   ratio to baseline %.3f\n", t_disk * 1e3,
                t_disk / t_all);
    std::printf("    of which loading designations.json %7.3f ms (%zu bytes)\n", t_registry * 1e3,
                static_cast<std::size_t>(fs::file_size(project + "/designations.json")));
    std::printf("baseline: read every registered file %7.3f ms\n", t_all * 1e3);
    std::printf("reference: read only the files sent  %7.3f ms\n", t_sent * 1e3);
    return 0;
}
