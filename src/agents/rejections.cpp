/*
 * Records what the user turned down at Approve as one evolution-log entry, and reads such entries
 * back as prompt lines. rejection_entry builds the entry, record_rejections appends it to the
 * project's log, and rejection_lines scans a list of log entries for the newest rejection of each
 * chain under one designation. Both chains and reasons pass through one_line, so every line stays
 * on one line.
 */
#include "agents/rejections.hpp"

#include "agents/evolution.hpp"
#include "common/text.hpp"

#include <algorithm>

namespace tarvik::agents {

namespace {
// A reason is one line: a pasted paragraph would break the prompt's one-line-per-rejection form.
std::string one_line(const std::string& text) {
    // Trims, turns each CR and LF into a space, then cuts the text to 300.
    std::string out = common::trim(text);
    std::replace(out.begin(), out.end(), '\n', ' ');
    std::replace(out.begin(), out.end(), '\r', ' ');
    return common::cp_prefix(out, 300);
}
}  // namespace

// Every chain is listed, duplicates included, while each distinct non-empty reason appears once in
// the joined fields; two rejections both saying "too slow" give the reason "too slow".
common::Json rejection_entry(const std::string& designation, const std::vector<Rejection>& rejected) {
    common::Json chains = common::Json::array(), items = common::Json::array();
    std::vector<std::string> reasons;
    for (const Rejection& r : rejected) {
        chains.push_back(r.chain);
        const std::string reason = one_line(r.reason);
        items.push_back(common::Json{{"chain", r.chain}, {"reason", reason}});
        if (!reason.empty() && std::find(reasons.begin(), reasons.end(), reason) == reasons.end()) reasons.push_back(reason);
    }
    common::Json e = common::Json::object();
    // The run is left empty: an Approve belongs to no run.
    e["run"] = "";
    e["agent"] = "user";
    e["level"] = "file";
    e["designation"] = designation;
    e["job"] = "rejected " + std::to_string(rejected.size()) + " change(s) at Approve";
    e["reason"] = common::join(reasons, "; ");
    e["chains"] = std::move(chains);
    e["rejected"] = std::move(items);
    e["verdict"] = "rejected";
    e["verdict_by"] = "user";
    e["verdict_reason"] = common::join(reasons, "; ");
    return e;
}

void record_rejections(const std::string& project_dir, const std::string& designation,
                       const std::vector<Rejection>& rejected) {
    // An Approve with nothing rejected leaves the log untouched.
    if (rejected.empty()) return;
    EvolutionLog(project_dir).append(rejection_entry(designation, rejected));
}

std::vector<std::string> rejection_lines(const common::Json& entries, const std::string& designation, std::size_t k) {
    std::vector<std::string> chains, lines;  // newest first while collecting
    // Without a designation nothing can match, so nothing is returned.
    if (!entries.is_array() || designation.empty()) return {};
    // Entries are walked newest first and the scan stops once k lines are collected.
    for (auto it = entries.rbegin(); it != entries.rend() && lines.size() < k; ++it) {
        const common::Json& e = *it;
        if (!e.is_object() || e.value("verdict", common::Json()) != "rejected") continue;
        if (e.value("designation", common::Json()) != designation) continue;
        const common::Json items = e.value("rejected", common::Json::array());
        if (!items.is_array()) continue;
        // Items are also walked backwards, so the last item in an entry counts as the newest.
        for (auto item_it = items.rbegin(); item_it != items.rend(); ++item_it) {
            const common::Json& item = *item_it;
            if (!item.is_object() || !item.contains("chain") || !item["chain"].is_string()) continue;
            const std::string chain = one_line(item["chain"].get<std::string>());
            // The first sighting, the newest, wins; older rejections of the same chain are
            // skipped.
            if (chain.empty() || std::find(chains.begin(), chains.end(), chain) != chains.end()) continue;
            chains.push_back(chain);
            const std::string reason = item.contains("reason") && item["reason"].is_string()
                                           ? one_line(item["reason"].get<std::string>())
                                           : "";
            lines.push_back("The user rejected: " + chain + (reason.empty() ? "" : " \u2014 " + reason));
            if (lines.size() >= k) break;
        }
    }
    // Reversed so the newest is last: with k = 2 and chains rejected in the order A, B, C, the
    // scan collects C and B and the result is B, C.
    std::reverse(lines.begin(), lines.end());
    return lines;
}

}  // namespace tarvik::agents
