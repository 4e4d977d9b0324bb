/*
 * Carries out the project tree's file-system steps with std::filesystem and Qt, keeping no state
 * between calls. force_remove walks folders through remove_tree, which retries each entry once in
 * remove_one, and then judges success only by whether the path still exists.
 */
#include "tarvik/shell/file_ops.hpp"

#include "common/text.hpp"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QUrl>
#include <QString>

#include <filesystem>

namespace fs = std::filesystem;
using tarvik::common::trim;

namespace tarvik::shell {

bool move_to_trash(const std::string& path, std::string* in_trash) {
    QString where;
#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN)
    // The desktop's trash lives in the data folder, which a fresh account may not have yet;
    // the trash cannot be set up without it.
    QDir().mkpath(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
#endif
    // On failure *in_trash is left untouched; where is only read after a successful move.
    if (!QFile::moveToTrash(QString::fromStdString(path), &where)) return false;
    if (in_trash) *in_trash = where.toStdString();
    return true;
}

bool valid_name(const std::string& name, const std::string& what, std::string* message) {
    // The checks run on the trimmed name, so " a.txt " passes, but the message quotes the name as
    // typed; the ".." prefix test also refuses "..hidden".
    const std::string n = trim(name);
    bool bad = n.empty() || n == "." || n == ".." || n.rfind("..", 0) == 0 || n.find('/') != std::string::npos ||
               n.find('\\') != std::string::npos;
    if (bad && message) {
        *message = "Refused: '" + name + "' is not a plain " + what +
                   " \u2014 no separators or '..' (create folders explicitly, rename in place).";
    }
    return !bad;
}

std::string unique_path(const std::string& path) {
    std::error_code ec;
    // symlink_status makes a dangling link count as taken, so it is never overwritten.
    if (!fs::exists(fs::symlink_status(path, ec))) return path;
    // Split like os.path.splitext: the extension starts at the last dot of the final
    // component, unless that component is all leading dots.
    fs::path p(path);
    std::string name = p.filename().string();
    std::size_t lead = name.find_first_not_of('.');
    std::size_t dot = name.rfind('.');
    std::string stem = name, ext;
    // Examples: "report.txt" becomes "report (1).txt", and "a.tar.gz" becomes "a.tar (1).gz"; in
    // ".bashrc" the only dot (0) precedes the first non-dot (1), so it becomes ".bashrc (1)".
    if (lead != std::string::npos && dot != std::string::npos && dot > lead) {
        stem = name.substr(0, dot);
        ext = name.substr(dot);
    }
    for (int i = 1;; ++i) {
        fs::path cand = p.parent_path() / (stem + " (" + std::to_string(i) + ")" + ext);
        if (!fs::exists(fs::symlink_status(cand, ec))) return cand.string();
    }
}

namespace {
void remove_one(const fs::path& p) {
    std::error_code ec;
    // fs::remove gives false without an error when the path is already gone, which counts as done;
    // the retry's errors are dropped because force_remove checks existence afterwards.
    if (fs::remove(p, ec) || !ec) return;
    // Read-only entries (frozen originals) and their folders: open them up, try once more.
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec, fs::perm_options::add, ec);
    fs::permissions(p.parent_path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove(p, ec);
}

void remove_tree(const fs::path& dir) {
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    std::vector<fs::path> entries;
    // All entries are listed before any is removed, so nothing is deleted while the iterator is
    // open; an unlistable folder yields no entries.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    for (const auto& e : entries) {
        auto st = fs::symlink_status(e, ec);
        // Through symlink_status a link to a folder is not a folder, so the link is removed and
        // its target never entered.
        if (fs::is_directory(st)) remove_tree(e);
        else remove_one(e);
    }
    remove_one(dir);
}
}  // namespace

std::string force_remove(const std::string& path) {
    std::error_code ec;
    auto st = fs::symlink_status(path, ec);
    if (ec || !fs::exists(st)) return "No such file or directory: '" + path + "'";
    if (fs::is_directory(st)) remove_tree(path);
    else remove_one(path);
    if (fs::exists(fs::symlink_status(path, ec))) return "could not remove '" + path + "'";
    return "";
}

void copy_item(const std::string& from, const std::string& to) {
    auto st = fs::symlink_status(from);
    if (fs::is_directory(st)) {
        fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        return;
    }
    // copy_options::none throws when the target exists; the source's modification time is then
    // copied onto the target.
    fs::copy_file(from, to, fs::copy_options::none);
    fs::last_write_time(to, fs::last_write_time(from));
}

std::vector<std::string> clipboard_paths(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& raw : common::split_lines(text)) {
        std::string line = trim(raw);
        while (!line.empty() && line.front() == '"') line.erase(line.begin());
        while (!line.empty() && line.back() == '"') line.pop_back();
        if (line.empty()) continue;
        if (line.rfind("file://", 0) == 0) line = QUrl(QString::fromStdString(line)).toLocalFile().toStdString();
        std::error_code ec;
        if (!line.empty() && fs::exists(line, ec)) out.push_back(line);
    }
    return out;
}

void set_read_only(const std::string& path, bool read_only) {
    std::error_code ec;
    using P = fs::perms;
    P mode = read_only ? (P::owner_read | P::group_read | P::others_read)
                       : (P::owner_read | P::owner_write | P::group_read | P::others_read);
    // replace drops every other bit, execute included: a 0755 file becomes 0444 when frozen and
    // 0644 when thawed.
    fs::permissions(path, mode, fs::perm_options::replace, ec);
}

}  // namespace tarvik::shell
