/*
 * Window-free project helpers: the starter files of a new project, the path normalisation used
 * wherever paths are compared, the key for remembered tabs, display names, the unsaved-tabs
 * prompt, and finding the project a file belongs to. absolute_path underlies tabs_key and
 * enclosing_project, so paths spelled differently compare equal as strings.
 */
#include "tarvik/shell/project_lifecycle.hpp"

#include "common/atomic_file.hpp"

#include <filesystem>

namespace fs = std::filesystem;

namespace tarvik::shell {

const char* const MAIN_TEMPLATE =
    "\"\"\"{name} \u2014 entry point.\"\"\"\n"
    "\n"
    "\n"
    "def main():\n"
    "    print(\"Hello from {name}\")\n"
    "\n"
    "\n"
    "if __name__ == \"__main__\":\n"
    "    main()\n";

const char* const GITIGNORE =
    "__pycache__/\n"
    "*.py[cod]\n"
    ".venv/\n"
    "venv/\n"
    "env/\n"
    "build/\n"
    "dist/\n"
    "*.spec\n"
    ".idea/\n"
    ".vscode/\n";

namespace {
std::string fill_name(std::string tpl, const std::string& name) {
    const std::string mark = "{name}";
    // The search resumes after the inserted name, so a name that itself contains {name} is not
    // expanded again.
    for (std::size_t at = tpl.find(mark); at != std::string::npos; at = tpl.find(mark, at + name.size())) {
        tpl.replace(at, mark.size(), name);
    }
    return tpl;
}
}  // namespace

void create_project_files(const std::string& folder, const std::string& name) {
    fs::create_directories(folder);
    const fs::path root(folder);
    common::atomic_write((root / "main.py").string(), fill_name(MAIN_TEMPLATE, name));
    common::atomic_write((root / ".gitignore").string(), GITIGNORE);
    common::atomic_write((root / "README.md").string(), "# " + name + "\n");
}

std::string absolute_path(const std::string& path) {
    std::error_code ec;
    // The error code keeps fs::absolute from throwing. lexically_normal removes . and .. without
    // touching the disk, so symlinks and missing paths stay as spelled.
    std::string s = fs::absolute(path, ec).lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

std::string tabs_key(const std::string& project_dir) { return "tabs::" + absolute_path(project_dir); }

std::string display_name(const std::string& path) {
    if (path.empty()) return "untitled";
    // A path ending in a separator has an empty filename, so the whole path is shown instead.
    std::string name = fs::path(path).filename().string();
    return name.empty() ? path : name;
}

std::string discard_prompt_text(const std::vector<std::string>& names, const std::string& what) {
    std::string list;
    // At most six names are listed. With nine names the list ends in "(+3 more)", while the count
    // at the front still says 9.
    for (std::size_t i = 0; i < names.size() && i < 6; ++i) {
        if (i) list += ", ";
        list += names[i];
    }
    if (names.size() > 6) list += " (+" + std::to_string(names.size() - 6) + " more)";
    return std::to_string(names.size()) + " unsaved tab(s) \u2014 " + list + ".\n\nSave them before " + what +
           "?\nYes = save all \u00b7 No = discard \u00b7 Cancel = abort";
}

}  // namespace tarvik::shell

namespace tarvik::shell {

std::string enclosing_project(const std::string& file) {
    const fs::path own = fs::path(absolute_path(file)).parent_path();
    for (fs::path dir = own;; dir = dir.parent_path()) {
        std::error_code ec;
        if (fs::is_regular_file(dir / "designations.json", ec)) return dir.string();
        // The walk starts at the file's own folder and goes up one parent at a time. The
        // filesystem root is its own parent, which ends the loop.
        if (dir == dir.parent_path() || dir.empty()) break;
    }
    return own.string();
}

}  // namespace tarvik::shell
