// tarvik-cli apply: Approve without a window.
//
// FILE is the project's file as it is on disk now, PRODUCT_FILE what the agents made of it
// (`agents run --out`). The import base is --base when given; without it the disk text stands
// in, so every difference counts as the product's and nothing is merged. --list prints the
// review's rows and changes nothing. Otherwise the chosen rows (--only, or every row not
// rejected) are written onto the disk text as one checkpoint save: the file atomically, then the
// registry synced. Rows not chosen are recorded as rejections in the evolution log, as the
// Agent Workspace records unticked rows. A chosen conflict not named by --only, a selection that
// needs an unchosen row or does not compile, and a FILE changed while the command ran end with
// exit 1 and FILE byte-for-byte as it was.
#include "cli/command.hpp"
#include "cli/project_args.hpp"

#include "agents/approve_review.hpp"
#include "agents/approve_target.hpp"
#include "agents/rejections.hpp"
#include "agents/surgery.hpp"
#include "common/atomic_file.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

#include <filesystem>
#include <iostream>
#include <set>

namespace fs = std::filesystem;

namespace tarvik::cli {
namespace {

struct ApplyOptions {
    std::vector<std::string> positional;
    bool list = false;
    bool only_given = false;
    std::vector<std::string> only;
    std::vector<agents::Rejection> reject;
    std::string base;
};

std::vector<std::string> comma_list(const std::string& v) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= v.size()) {
        std::size_t comma = v.find(',', start);
        if (comma == std::string::npos) comma = v.size();
        std::string item = common::trim(std::string_view(v).substr(start, comma - start));
        if (!item.empty()) out.push_back(std::move(item));
        start = comma + 1;
    }
    return out;
}

bool parse_apply(const std::vector<std::string>& args, ApplyOptions* o) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--list") {
            o->list = true;
        } else if (a == "--only" || a == "--reject" || a == "--base") {
            if (i + 1 >= args.size()) return false;
            const std::string& v = args[++i];
            if (a == "--base") {
                o->base = v;
            } else if (a == "--only") {
                o->only_given = true;
                for (auto& c : comma_list(v)) o->only.push_back(std::move(c));
            } else {
                // CHAIN=REASON: the chain is everything before the first "=" (chains hold none).
                for (const std::string& item : comma_list(v)) {
                    const std::size_t eq = item.find('=');
                    o->reject.push_back({common::trim(item.substr(0, eq)),
                                         eq == std::string::npos ? "" : common::trim(item.substr(eq + 1))});
                }
            }
        } else if (a.rfind("--", 0) == 0) {
            return false;
        } else {
            o->positional.push_back(a);
        }
    }
    return o->positional.size() == 3;
}

bool read_raw(const std::string& arg, std::string* out, int* code) {
    std::error_code ec;
    const std::string path = absolute(arg);
    if (!fs::is_regular_file(path, ec)) {
        *code = fail(USAGE, "no such file: " + arg);
        return false;
    }
    if (fs::file_size(path, ec) > agents::MAX_MODULE_BYTES) {
        *code = fail(REFUSED, arg + " is too large");
        return false;
    }
    auto text = common::read_text_file(path);
    if (!text) {
        *code = fail(REFUSED, "cannot read " + arg);
        return false;
    }
    *out = std::move(*text);
    return true;
}

std::string row_line(const agents::ReviewRow& r) {
    return r.kind + " " + r.chain + " " + (r.designation.empty() ? "-" : r.designation) + " +" + std::to_string(r.added) +
           " -" + std::to_string(r.removed) + " " + r.change + (r.conflict ? " conflict" : "");
}

int cmd_apply(const std::vector<std::string>& args) {
    ApplyOptions o;
    if (!parse_apply(args, &o)) return usage_error("apply");
    Target t;
    int code = OK;
    if (!resolve({o.positional[0], o.positional[1]}, "apply", true, &t, &code)) return code;
    if (t.key.empty() || !project_model::is_python_file(t.key))
        return fail(USAGE, "not a Python module of the project: " + o.positional[1]);
    const agents::ApproveTarget disk = agents::read_approve_target(t.root, t.key);
    if (!disk.text) return fail(REFUSED, disk.error);
    std::string product, base = *disk.text;
    if (!read_raw(o.positional[2], &product, &code)) return code;
    if (!o.base.empty() && !read_raw(o.base, &base, &code)) return code;

    agents::ApproveReview review;
    try {
        review = agents::build_review(base, product, *disk.text);
    } catch (const agents::ReviewError& e) {
        return fail(REFUSED, e.what());
    }
    auto hold = o.list ? std::optional<common::FileLock>() : hold_registry(t.root);
    project_model::DesignationManager& reg =
        open_registry(t.root, o.list ? project_model::RegistryAccess::ReadOnly : project_model::RegistryAccess::Write);
    for (agents::ReviewRow& r : review.rows) {
        if (r.chain == agents::IMPORTS_ROW || r.chain == agents::MODULE_ROW) continue;
        if (auto d = reg.designation(t.key, agents::chain_of(r.chain))) r.designation = d->designation;
    }
    if (o.list) {
        for (const auto& r : review.rows) std::cout << row_line(r) << "\n";
        return OK;
    }

    std::set<std::string> rejected_chains;
    for (const auto& rj : o.reject) {
        if (!review.row(rj.chain)) return fail(REFUSED, "no row '" + rj.chain + "' in this review (see --list)");
        rejected_chains.insert(rj.chain);
    }
    std::vector<std::string> chosen;
    if (o.only_given) {
        for (const auto& c : o.only) {
            if (!review.row(c)) return fail(REFUSED, "no row '" + c + "' in this review (see --list)");
            if (rejected_chains.count(c)) return fail(USAGE, "'" + c + "' is both in --only and in --reject");
            chosen.push_back(c);
        }
    } else {
        for (const auto& r : review.rows) {
            if (rejected_chains.count(r.chain)) continue;
            if (r.conflict)
                return fail(REFUSED, "'" + r.chain +
                                         "' changed both on disk and in the product: name it with --only to take the "
                                         "product's version, or --reject it to keep the disk's");
            chosen.push_back(r.chain);
        }
    }

    std::string result;
    try {
        result = agents::apply_selection(review, chosen);
    } catch (const agents::ReviewError& e) {
        return fail(REFUSED, e.what());
    }
    // Unchosen rows are rejections, with the reasons --reject gave.
    std::vector<agents::Rejection> rejections;
    const std::set<std::string> chosen_set(chosen.begin(), chosen.end());
    for (const auto& r : review.rows) {
        if (chosen_set.count(r.chain)) continue;
        std::string reason;
        for (const auto& rj : o.reject)
            if (rj.chain == r.chain) reason = rj.reason;
        rejections.push_back({r.chain, reason});
    }

    const agents::ApproveTarget again = agents::read_approve_target(t.root, t.key);
    if (!again.text || *again.text != *disk.text)
        return fail(REFUSED, t.key + " changed on disk while the review was built; nothing was written");
    if (result != *disk.text) {
        try {
            common::atomic_write(again.path, result);
        } catch (const common::FileError& e) {
            return fail(REFUSED, e.what());
        }
        std::string error;
        if (!reg.sync_module(t.key, common::normalize_newlines(result), &error))
            return fail(REFUSED, "syntax error in " + t.key + ": " + error);
        if (int w = written(reg); w != OK) return w;
    }
    agents::record_rejections(t.root, fs::path(t.key).filename().string(), rejections);
    auto d = reg.designation(t.key, {});
    std::cout << (d ? d->designation : std::string()) << "\n";
    return OK;
}

}  // namespace

TARVIK_CLI_COMMAND(Command{"apply",
                           "apply PROJECT FILE PRODUCT_FILE [--list] [--only CHAIN,...] [--reject CHAIN[=REASON],...] "
                           "[--base BASE_FILE]",
                           "review a product per definition against FILE on disk and write the chosen rows (a "
                           "checkpoint save); the rest are recorded as rejections",
                           cmd_apply});

}  // namespace tarvik::cli
