// atomic_write_json of a registry-shaped document of about 5 MB, next to the JSON text writer
// alone and a plain write of the same bytes, so it shows whether the writer or the disk
// (fsync) dominates a save.
#include "bench_util.hpp"
#include "common/atomic_file.hpp"
#include "common/json_io.hpp"

#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

using tarvik::common::Json;

namespace {

// Modules with classes and functions, each record carrying hashes, stamps and a log, as the
// designation registry stores them; a few non-ASCII descriptions exercise the escapes.
Json registry_shaped(std::size_t target_bytes) {
    Json doc = Json::object();
    doc["schema"] = "tarvik.designations/1";
    doc["project"] = {{"id", "P1"}, {"name", "bench"}, {"updated", "2026-12-16T09:00:00"}};
    Json modules = Json::object();
    Json log = Json::array();
    std::size_t approx = 0;
    // Each pass adds one module of 25 functions plus one log entry, and approx grows by an
    // estimated 25 × 190 + 400 = 5150 bytes of text per module; for the 5 MiB target (5 242 880
    // bytes) the loop stops after 1019 modules.
    for (int m = 1; approx < target_bytes; ++m) {
        Json mod = Json::object();
        mod["id"] = "M" + std::to_string(m);
        mod["hash"] = "0123456789ab";
        mod["current_hash"] = "0123456789ab";
        mod["rev"] = 0;
        mod["description"] = "Module number " + std::to_string(m) + " \u2192 handles things";
        Json children = Json::object();
        for (int f = 1; f <= 25; ++f) {
            children["func_" + std::to_string(f)] = {
                {"id", "F" + std::to_string(f)}, {"kind", "F"}, {"rev", f % 3}, {"hash", "abcdef012345"},
                {"line", f * 10}, {"created", "2026-12-16T09:00:00"}, {"description", "does step " + std::to_string(f)}};
        }
        mod["children"] = std::move(children);
        modules["pkg/module_" + std::to_string(m) + ".py"] = std::move(mod);
        log.push_back({{"ts", "2026-12-16T09:00:00"}, {"action", "create"}, {"designation", "P1M" + std::to_string(m)},
                       {"name", "module_" + std::to_string(m)}, {"module", "pkg/module_" + std::to_string(m) + ".py"}});
        approx += 25 * 190 + 400;
    }
    doc["modules"] = std::move(modules);
    doc["log"] = std::move(log);
    return doc;
}

template <class Fn>
double best_of(int runs, Fn&& fn) {
    // Starting from 1e30 means the first run always sets best; the result is the fastest single
    // run in seconds, and 1e30 comes back if runs is zero.
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        fn();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

}  // namespace

int main() {
    // 5u << 20 is 5 MiB, the size the generator aims at.
    const Json doc = registry_shaped(5u << 20);
    QTemporaryDir dir;
    const std::string target = dir.path().toStdString() + "/designations.json";
    std::string text;
    const int runs = 7;

    // This loop fills text, so the sizes used by the next line and the plain write come from a
    // real dump.
    double writer = best_of(runs, [&] { text = tarvik::common::dump_json(doc, 2); });
    // Passes the length of the previous output, so every run after the first reserves its buffer
    // up front.
    double hinted = best_of(runs, [&] { text = tarvik::common::dump_json(doc, 2, text.size()); });
    // The volatile store keeps the dump from being optimised away; the ensure_ascii output is only
    // a reference and is never written.
    double nlohmann = best_of(runs, [&] { volatile auto n = doc.dump(2, ' ', true).size(); (void)n; });
    double atomic = best_of(runs, [&] { tarvik::common::atomic_write_json(target, doc, 2); });
    // The temporary ofstream is destroyed at the end of the statement, so the flush and close are
    // timed but no fsync happens.
    double plain = best_of(runs, [&] { std::ofstream(target + ".plain", std::ios::binary) << text; });

    std::printf("document: %.2f MB of JSON text\n", static_cast<double>(text.size()) / (1 << 20));
    std::printf("dump_json (writer alone)            %8.2f ms\n", writer * 1e3);
    std::printf("dump_json, output reserved up front %8.2f ms\n", hinted * 1e3);
    std::printf("nlohmann dump, ensure_ascii (ref.)  %8.2f ms\n", nlohmann * 1e3);
    // The writer share divides the writer-alone time by the atomic save time; the rest of the
    // atomic save is the file work and fsync.
    std::printf("atomic_write_json (writer + fsync)  %8.2f ms   writer share %.0f%%\n", atomic * 1e3,
                100.0 * writer / atomic);
    std::printf("plain ofstream write, no fsync      %8.2f ms   (baseline)\n", plain * 1e3);
    std::printf("best of %d runs each\n", runs);
    return 0;
}
