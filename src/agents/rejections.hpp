// What the user turned down at Approve, kept in the evolution log so the agents hear of it.
//
// An Approve that leaves rows unticked appends one entry with the verdict "rejected", the
// rejected chains and the reasons typed for them. The next run on the same product reads the
// newest distinct ones back as "The user rejected: CHAIN — REASON" lines, which the mission
// feedback, the builder prompt and the run record carry: a change the user refused is not
// offered again unasked, and it is never reported to a model as accepted.
#pragma once

#include "common/json_io.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace tarvik::agents {

struct Rejection {
    std::string chain;
    std::string reason;  // one line; may be empty
};

inline constexpr std::size_t MAX_REJECTION_LINES = 12;

// The log entry for one Approve (not yet appended); `designation` is the product's file name,
// as the builder's and reviewer's entries name it.
common::Json rejection_entry(const std::string& designation, const std::vector<Rejection>& rejected);

// Appends the entry to the project's evolution log; nothing when `rejected` is empty.
void record_rejections(const std::string& project_dir, const std::string& designation,
                       const std::vector<Rejection>& rejected);

// "The user rejected: CHAIN — REASON" ("The user rejected: CHAIN" without a reason) for the
// newest rejection of each chain recorded under the designation, newest last, at most `k`.
std::vector<std::string> rejection_lines(const common::Json& entries, const std::string& designation,
                                         std::size_t k = MAX_REJECTION_LINES);

}  // namespace tarvik::agents
