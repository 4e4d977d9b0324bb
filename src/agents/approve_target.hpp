// The file an Approve writes to, read as it is on disk now.
//
// The review compares the product with these exact bytes, and the write is refused when they
// changed before it: so a file deleted, made unreadable, replaced by a link that leads out of
// the project or edited again while the review was open is reported, never overwritten blindly.
#pragma once

#include <optional>
#include <string>

namespace tarvik::agents {

struct ApproveTarget {
    std::string path;                 // absolute path of the file
    std::optional<std::string> text;  // its bytes; empty when it cannot be used
    std::string error;                // why, when it cannot
};

// `rel` is the product's project-relative path (forward slashes).
ApproveTarget read_approve_target(const std::string& project_dir, const std::string& rel);

}  // namespace tarvik::agents
