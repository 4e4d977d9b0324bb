/*
 * Gives a test a project folder under a temporary directory, resolving each relative path under
 * its root to write, read and check files.
 */
#include "support/temp_project.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace tarvik::testing {

TempProject::TempProject() : _root(_dir.path().toStdString()) {}

std::string TempProject::path(const std::string& rel) const { return (fs::path(_root) / rel).string(); }

std::string TempProject::write(const std::string& rel, const std::string& bytes) const {
    fs::path p = fs::path(_root) / rel;
    // Missing parent folders are created first, so a nested relative path can be written in one
    // call.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
}

std::string TempProject::read(const std::string& rel) const {
    // A missing or unreadable file gives an empty string rather than an error.
    std::ifstream in(fs::path(_root) / rel, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool TempProject::exists(const std::string& rel) const { return fs::exists(fs::path(_root) / rel); }

}  // namespace tarvik::testing
