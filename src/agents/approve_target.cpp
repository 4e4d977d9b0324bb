/*
 * Resolves a product's project-relative path to the file Approve writes and reads its present
 * bytes. Instead of text, it returns a reason for an empty path, a path leading out of the
 * project, a missing or non-regular file, a file over MAX_MODULE_BYTES, or one that cannot be
 * read.
 */
#include "agents/approve_target.hpp"

#include "agents/surgery.hpp"
#include "common/atomic_file.hpp"
#include "common/paths.hpp"

#include <filesystem>

namespace fs = std::filesystem;

namespace tarvik::agents {

ApproveTarget read_approve_target(const std::string& project_dir, const std::string& rel) {
    ApproveTarget t;
    if (rel.empty()) {
        t.error = "the product has no file in the project";
        return t;
    }
    // lexically_normal folds "." and ".." parts before the containment check.
    t.path = (fs::path(project_dir) / fs::path(rel)).lexically_normal().string();
    std::error_code ec;
    // Checked after resolving links: a link that now leads out of the project is not followed.
    if (!common::path_within(project_dir, t.path)) {
        t.error = rel + " leads out of the project";
        return t;
    }
    const fs::file_status st = fs::status(t.path, ec);
    if (!fs::exists(st)) {
        t.error = rel + " no longer exists on disk";
        return t;
    }
    if (!fs::is_regular_file(st)) {
        t.error = rel + " is not a regular file";
        return t;
    }
    // When the size cannot be read, the limit check is skipped, and the read below decides.
    if (const auto size = fs::file_size(t.path, ec); !ec && size > MAX_MODULE_BYTES) {
        t.error = rel + " is too large (" + std::to_string(size) + " bytes)";
        return t;
    }
    t.text = common::read_text_file(t.path);
    if (!t.text) t.error = rel + " cannot be read";
    return t;
}

}  // namespace tarvik::agents
