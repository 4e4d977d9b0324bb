#include "common/sandbox_confine.hpp"

#include "common/paths.hpp"
#include "common/text.hpp"

#include <QDir>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tarvik::common {

namespace {

constexpr unsigned long long MiB = 1ull << 20;

std::string number_text(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// A whole number of at least `low`, or nothing (with a note) when the value is not one.
std::optional<unsigned long long> whole(const Json& v, const std::string& name, unsigned long long low,
                                        std::vector<std::string>* problems) {
    if (v.is_number_integer() && v.get<long long>() >= static_cast<long long>(low))
        return static_cast<unsigned long long>(v.get<long long>());
    if (problems) problems->push_back(name + " must be a whole number of at least " + std::to_string(low) + "; " +
                                      dump_json(v, -1) + " ignored");
    return std::nullopt;
}

void read_layer(const Json& layer, SandboxSettings& s, const std::string& where, std::vector<std::string>* problems) {
    if (!layer.is_object()) return;
    if (auto it = layer.find("sandbox"); it != layer.end()) {
        const std::string v = it->is_string() ? it->get<std::string>() : "";
        if (v == "auto") s.mode = SandboxMode::Auto;
        else if (v == "required") s.mode = SandboxMode::Required;
        else if (v == "off") s.mode = SandboxMode::Off;
        else if (problems)
            problems->push_back(where + ": \"sandbox\" must be \"auto\", \"required\" or \"off\"; " + dump_json(*it, -1) +
                                " ignored");
    }
    if (auto it = layer.find("sandbox_network"); it != layer.end()) {
        if (it->is_boolean()) s.network = it->get<bool>();
        else if (problems) problems->push_back(where + ": \"sandbox_network\" must be true or false; " + dump_json(*it, -1) + " ignored");
    }
    auto lim = layer.find("sandbox_limits");
    if (lim == layer.end()) return;
    if (!lim->is_object()) {
        if (problems) problems->push_back(where + ": \"sandbox_limits\" must be an object; ignored");
        return;
    }
    // Floors low enough for any sensible setting and high enough that an interpreter can start.
    if (auto it = lim->find("memory_mb"); it != lim->end())
        if (auto v = whole(*it, where + ": memory_mb", 64, problems)) s.address_space = *v * MiB;
    if (auto it = lim->find("file_size_mb"); it != lim->end())
        if (auto v = whole(*it, where + ": file_size_mb", 1, problems)) s.file_size = *v * MiB;
    if (auto it = lim->find("open_files"); it != lim->end())
        if (auto v = whole(*it, where + ": open_files", 32, problems)) s.open_files = *v;
    if (auto it = lim->find("processes"); it != lim->end())
        if (auto v = whole(*it, where + ": processes", 8, problems)) s.processes = *v;
}

bool under(const std::string& path, const std::string& dir) {
    return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
}

// What a sandbox must show of an interpreter's installation for it to start and find its
// packages: its prefixes, the folder of its real executable and the user's site-packages.
struct Layout {
    std::string executable;  // sys.executable: the real program behind a launcher script
    std::vector<std::string> dirs;
    std::string bin;  // the executable's folder, first on PATH inside
};

const Layout& layout_of(const std::string& interpreter) {
    static std::mutex mutex;
    static std::map<std::string, Layout> cache;
    std::lock_guard<std::mutex> lock(mutex);
    if (auto it = cache.find(interpreter); it != cache.end()) return it->second;
    Layout& l = cache[interpreter];
    // The user's chosen interpreter answering about itself: no model-written code is involved.
    ProcessRequest req;
    req.program = interpreter;
    req.args = {"-c",
                "import os, site, sys\n"
                "print(sys.executable)\n"
                "for p in (sys.prefix, sys.base_prefix, sys.exec_prefix, sys.base_exec_prefix,"
                " os.path.dirname(os.path.dirname(os.path.realpath(sys.executable)))): print(p)\n"
                "try:\n    print(site.getusersitepackages())\nexcept Exception:\n    pass\n"};
    req.timeout_ms = 30000;
    const ProcessResult r = run_process(req);
    if (!r.ok()) return l;
    const auto lines = split_lines(r.out);
    if (lines.empty() || trim(lines[0]).empty()) return l;
    l.executable = trim(lines[0]);
    l.bin = fs::path(l.executable).parent_path().string();
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string d = trim(lines[i]);
        std::error_code ec;
        if (d.empty() || !fs::is_directory(d, ec)) continue;
        d = fs::weakly_canonical(d, ec).string();
        if (!ec && std::find(l.dirs.begin(), l.dirs.end(), d) == l.dirs.end()) l.dirs.push_back(d);
    }
    // A virtual environment's own folder, with its configuration file beside bin/.
    const fs::path venv = fs::path(l.executable).parent_path().parent_path();
    std::error_code ec;
    if (fs::is_regular_file(venv / "pyvenv.cfg", ec)) {
        const std::string d = fs::weakly_canonical(venv, ec).string();
        if (!ec && std::find(l.dirs.begin(), l.dirs.end(), d) == l.dirs.end()) l.dirs.push_back(d);
    }
    return l;
}

// The layout of the chosen interpreter, when it could tell it.
const Layout* interpreter_layout(const std::string& interpreter) {
    const Layout* lay = interpreter.empty() ? nullptr : &layout_of(interpreter);
    return lay && !lay->executable.empty() ? lay : nullptr;
}

// A user id of its own for each run when we are root: no account uses it, so the process limit
// counts this run's processes only and nothing else can be signalled by them or for them.
uid_t run_uid() {
    static std::atomic<unsigned> counter{0};
    const unsigned pid = static_cast<unsigned>(::getpid()) & 0x3fffff;
    return static_cast<uid_t>(RUN_UID_BASE + (pid << 6) + (counter++ & 63));
}

// The staged folder's directories become the run user's, so it can create and remove files
// there. Files stay root's (a copy keeps its identity for the mirror); only one that others
// could not read is handed over.
void hand_over(const std::string& folder, uid_t uid) {
    std::error_code ec;
    ::lchown(folder.c_str(), uid, uid);
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || st.st_uid == uid) continue;
        if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && !(st.st_mode & S_IROTH)))
            ::lchown(it->path().c_str(), uid, uid);
    }
}

// Whether a user other than the owner can run `program`: every folder on its real path must be
// searchable by others, and the file readable and executable by them.
bool others_can_search(const fs::path& dir) {
    struct stat st {};
    for (fs::path d = dir; !d.empty(); d = d.parent_path()) {
        if (::stat(d.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
        if (d == d.root_path()) break;
    }
    return true;
}

bool others_can_run(const std::string& program) {
    std::error_code ec;
    const fs::path real = fs::canonical(program, ec);
    if (ec) return false;
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0 || (st.st_mode & (S_IROTH | S_IXOTH)) != (S_IROTH | S_IXOTH)) return false;
    return others_can_search(real.parent_path());
}

// Tasks (threads included, as the kernel counts them) that user `uid` runs now.
unsigned long long tasks_of(uid_t uid) {
    unsigned long long n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat st {};
        if (::stat(it->path().c_str(), &st) != 0 || st.st_uid != uid) continue;
        std::error_code tec;
        for (auto t = fs::directory_iterator(it->path() / "task", tec); !tec && t != fs::directory_iterator(); t.increment(tec)) ++n;
    }
    return n;
}

bool secret_like(const std::string& name) {
    std::string up;
    for (char c : name) up.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    for (const char* word : {"KEY", "TOKEN", "SECRET", "PASSWORD", "PASSWD", "CREDENTIAL"})
        if (up.find(word) != std::string::npos) return true;
    return false;
}

std::string visible_tool(const char* name) {
    std::string p = which(name);
    if (!p.empty() && (under(p, "/usr") || under(p, "/bin") || under(p, "/sbin"))) return p;
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
        const std::string c = std::string(dir) + name;
        if (::access(c.c_str(), X_OK) == 0) return c;
    }
    return {};
}

// The real path of a program we may start in every sandbox (as root, before it gives up root):
// a regular executable file that nobody but us and root can change, in a folder that nobody
// else can change either, on a file system that lets it run (its bind in the sandbox keeps the
// mount's flags). "" for any other.
std::string we_may_start(const std::string& path) {
    std::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    if (ec) return {};
    struct stat file {}, dir {};
    struct statvfs fsys {};
    if (::stat(real.c_str(), &file) != 0 || !S_ISREG(file.st_mode) || !(file.st_mode & S_IXUSR)) return {};
    if (::stat(real.parent_path().c_str(), &dir) != 0 || ::statvfs(real.c_str(), &fsys) != 0) return {};
    const auto locked = [](const struct stat& st) {
        return (st.st_uid == 0 || st.st_uid == ::geteuid()) && !(st.st_mode & (S_IWGRP | S_IWOTH));
    };
    return locked(file) && locked(dir) && !(fsys.f_flag & ST_NOEXEC) ? real.string() : std::string();
}

// The sandbox's first process: the chosen one, or the one built with the program.
std::string sandbox_init(const std::optional<std::string>& chosen) {
    if (chosen) return chosen->empty() ? std::string() : we_may_start(*chosen);
    static const std::string found = [] {
        std::vector<std::string> candidates;
#ifdef TARVIK_SANDBOX_INIT_PATH
        candidates.emplace_back(TARVIK_SANDBOX_INIT_PATH);
#endif
        for (std::string& p : program_part_paths("tarvik-sandbox-init")) candidates.push_back(std::move(p));
        for (const auto& p : candidates)
            if (std::string real = we_may_start(p); !real.empty()) return real;
        return std::string();
    }();
    return found;
}

// Where the sandbox sees it: a folder of the sandbox's own root, which only root may write.
constexpr const char* INIT_INSIDE = "/run/tarvik-sandbox-init";

std::string bwrap_path(const std::string& program) {
    if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0 ? program : std::string();
    return which(program);
}

// Mount points are made with the modes of the host's folders above them; one that only its
// owner may enter (a private temporary folder) would shut out the run's own user. Each folder
// between a mount's base (/tmp, the home folder) and the mount point is made searchable first.
void open_way(std::vector<std::string>& a, const std::string& dest, const std::vector<std::string>& bases) {
    std::vector<std::string> between;
    for (fs::path p = fs::path(dest).parent_path(); p.has_relative_path(); p = p.parent_path()) {
        const std::string d = p.string();
        bool base_or_above = false;
        for (const auto& b : bases) base_or_above = base_or_above || under(b, d);
        if (base_or_above) break;
        between.push_back(d);
    }
    for (auto it = between.rbegin(); it != between.rend(); ++it) a.insert(a.end(), {"--perms", "0755", "--dir", *it});
}

// Where a kept sandbox's run puts its staged folder aside while a fresh /tmp covers its place
// (see tarvik-sandbox-init).
constexpr const char* HELD_INSIDE = "/run/tarvik-held";

// What bubblewrap is told, short of the program its first process starts.
struct Frame {
    std::vector<std::string> args;                          // ends with the environment
    std::vector<std::pair<std::string, std::string>> env;   // the environment every run starts from
};

// The sandbox's namespaces, file system and environment. `writable`: the folders runs may
// write; `kept`: the first process serves many runs and prepares each (it keeps the
// capabilities to mount and to end what a run left, which the runs never get).
Frame sandbox_frame(const Confinement& c, const std::vector<std::string>& writable, const std::string& cwd,
                    const Layout* lay, const std::string& init, bool kept) {
    const SandboxSettings& s = c.settings;
    const bool root = ::geteuid() == 0;
    Frame f;
    std::vector<std::string>& a = f.args;
    a = {"--die-with-parent", "--new-session"};
    // tarvik-sandbox-init is the namespace's first process and reaps as bubblewrap's own would:
    // bubblewrap starts one process fewer per run.
    if (!init.empty()) a.push_back("--as-pid-1");
    if (root) {
        // Root keeps the host's user namespace so the run's user id is a real one the kernel
        // counts; the program that takes it needs the three capabilities and then drops
        // everything.
        for (const char* o : {"--unshare-ipc", "--unshare-pid", "--unshare-uts", "--unshare-cgroup-try"}) a.push_back(o);
        if (!s.network) a.push_back("--unshare-net");
        for (const char* cap : {"CAP_SETUID", "CAP_SETGID", "CAP_SETPCAP"}) a.insert(a.end(), {"--cap-add", cap});
        if (kept)
            for (const char* cap : {"CAP_KILL", "CAP_SYS_ADMIN"}) a.insert(a.end(), {"--cap-add", cap});
    } else {
        a.push_back("--unshare-all");
        if (s.network) a.push_back("--share-net");
        if (kept)
            for (const char* cap : {"CAP_SYS_ADMIN", "CAP_SETPCAP"}) a.insert(a.end(), {"--cap-add", cap});
    }
    a.insert(a.end(), {"--ro-bind", "/usr", "/usr"});
    for (const char* d : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
        std::error_code ec;
        const auto st = fs::symlink_status(d, ec);
        if (ec) continue;
        if (fs::is_symlink(st)) a.insert(a.end(), {"--symlink", fs::read_symlink(d, ec).string(), d});
        else if (fs::is_directory(st)) a.insert(a.end(), {"--ro-bind", d, d});
    }
    a.insert(a.end(), {"--ro-bind", "/etc", "/etc"});
    if (!init.empty()) a.insert(a.end(), {"--ro-bind", init, INIT_INSIDE});
    if (kept) a.insert(a.end(), {"--dir", HELD_INSIDE});
    if (s.network) a.insert(a.end(), {"--ro-bind-try", "/run/systemd/resolve", "/run/systemd/resolve"});
    a.insert(a.end(), {"--proc", "/proc", "--dev", "/dev"});
    a.insert(a.end(), {"--perms", "1777", "--size", std::to_string(512 * MiB), "--tmpfs", "/tmp"});
    const std::string home = home_dir();
    const bool own_home = !home.empty() && home.front() == '/' && home != "/" && !under(home, "/usr") &&
                          !under(home, "/etc") && !under(home, "/proc") && !under(home, "/dev") && !under(home, "/tmp");
    if (own_home) a.insert(a.end(), {"--perms", "0755", "--size", std::to_string(MiB), "--tmpfs", home});

    std::vector<std::string> path_dirs;
    if (lay) {
        for (const auto& d : lay->dirs) {
            // Never a folder that would show the project or the home folder behind it.
            bool shows = d == "/" || under(home, d) || under(d, "/usr");
            for (const auto& h : c.hidden) shows = shows || under(h, d);
            if (shows) continue;
            // Folders that bubblewrap makes on the way would be as private as our umask makes
            // them, and the run's user could not reach the interpreter through them.
            open_way(a, d, under(d, home) || under(d, "/tmp") ? std::vector<std::string>{home, "/tmp"}
                                                             : std::vector<std::string>{"/"});
            a.insert(a.end(), {"--ro-bind", d, d});
        }
        if (!lay->bin.empty()) path_dirs.push_back(lay->bin);
    }
    // The home folder is empty and read-only, unless a staged folder lives inside it (its
    // mount point must still be made there).
    bool writable_home = false;
    for (const auto& w : writable) {
        if (under(w, home) || under(w, "/tmp")) open_way(a, w, {home, "/tmp"});
        writable_home = writable_home || under(w, home);
    }
    if (own_home && !writable_home) a.insert(a.end(), {"--remount-ro", home});
    for (const auto& w : writable) a.insert(a.end(), {"--bind", w, w});
    a.insert(a.end(), {"--chdir", cwd});
    for (const char* d : {"/usr/local/bin", "/usr/bin", "/bin"}) path_dirs.emplace_back(d);
    f.env = {{"PATH", join(path_dirs, ":")}, {"HOME", own_home ? home : "/tmp"}, {"LANG", "C.UTF-8"}, {"TMPDIR", "/tmp"}};
    a.push_back("--clearenv");
    for (const auto& [k, v] : f.env) a.insert(a.end(), {"--setenv", k, v});
    return f;
}

// Rewrites `req` to run inside bubblewrap. False when a tool it needs is missing.
bool wrap_in_bwrap(ProcessRequest& req, const Confinement& c, const Layout* lay) {
    const SandboxSettings& s = c.settings;
    const std::string bwrap = bwrap_path(s.bwrap);
    const bool root = ::geteuid() == 0;
    const std::string prlimit = root ? std::string() : visible_tool("prlimit");
    const std::string init = sandbox_init(s.init);
    const std::string setpriv = root && init.empty() ? visible_tool("setpriv") : std::string();
    if (bwrap.empty() || (root ? init.empty() && setpriv.empty() : prlimit.empty())) return false;

    std::string program = req.program;
    if (program.find('/') == std::string::npos) program = which(program);
    if (program.empty()) program = req.program;

    std::vector<std::string> writable;
    if (!c.writable.empty()) writable.push_back(c.writable);
    std::vector<std::string> a =
        sandbox_frame(c, writable, req.cwd.empty() ? (c.writable.empty() ? "/" : c.writable) : req.cwd, lay, init, false).args;
    for (const auto& [k, v] : req.env) a.insert(a.end(), {"--setenv", k, v});
    a.push_back("--");
    // Started by an ordinary user, tarvik-sandbox-init keeps that user's ids; it is there as the
    // reaper whose end bubblewrap waits for, which comes only when nothing of the run is left.
    if (!init.empty() && !root) a.insert(a.end(), {INIT_INSIDE, "-"});

    if (root) {
        // Root sets the limits on bubblewrap itself, before it starts: one program fewer to start
        // per run. Root is never held to the process limit, so bubblewrap can fork; the limit
        // binds from the moment setpriv takes the run's user id, which no other process has.
        req.limits.address_space = s.address_space;
        req.limits.file_size = s.file_size;
        req.limits.open_files = s.open_files;
        req.limits.processes = s.processes;
        if (c.cpu_secs > 0) req.limits.cpu_secs = static_cast<unsigned long long>(c.cpu_secs);
    } else {
        // Anybody else sets them inside, after the namespaces exist: outside, a process limit
        // would count every process the user already runs and stop bubblewrap from starting.
        a.insert(a.end(), {prlimit, "--nproc=" + std::to_string(s.processes), "--as=" + std::to_string(s.address_space),
                           "--fsize=" + std::to_string(s.file_size), "--nofile=" + std::to_string(s.open_files)});
        if (c.cpu_secs > 0) a.push_back("--cpu=" + std::to_string(c.cpu_secs) + ":" + std::to_string(c.cpu_secs + 1));
        a.push_back("--");
    }
    if (root) {
        const uid_t uid = run_uid();
        const std::string id = std::to_string(uid);
        if (!init.empty())
            a.insert(a.end(), {INIT_INSIDE, id});
        else
            a.insert(a.end(), {setpriv, "--reuid", id, "--regid", id, "--clear-groups", "--inh-caps=-all",
                               "--bounding-set=-all", "--no-new-privs", "--"});
        if (!c.writable.empty()) hand_over(c.writable, uid);
        // bubblewrap returns as soon as the command ends, while the kernel is still tearing
        // down the namespace's other processes: the run is over when they are gone too.
        req.reap_uid = uid;
    }
    a.push_back(program);
    a.insert(a.end(), req.args.begin(), req.args.end());

    req.program = bwrap;
    req.args = std::move(a);
    req.env.clear();
    req.env_remove.clear();
    return true;
}

void fall_back(ProcessRequest& req, const Confinement& c) {
    const SandboxSettings& s = c.settings;
    req.limits.address_space = s.address_space;
    req.limits.file_size = s.file_size;
    req.limits.open_files = s.open_files;
    if (c.cpu_secs > 0) req.limits.cpu_secs = static_cast<unsigned long long>(c.cpu_secs);
    if (::geteuid() == 0) {
        // Root is never counted against a process limit: the run takes a user id of its own,
        // unless that user could not even start the program (an interpreter in root's home) or
        // reach the staged folder (in a private temporary folder).
        const std::string program = req.program.find('/') == std::string::npos ? which(req.program) : req.program;
        if (others_can_run(program) && (c.writable.empty() || others_can_search(fs::path(c.writable).parent_path()))) {
            req.run_as = run_uid();
            req.reap_uid = req.run_as;  // daemons that left the process group included
            req.limits.processes = s.processes;
            if (!c.writable.empty()) hand_over(c.writable, *req.run_as);
        }
    } else {
        // The kernel counts all of the user's processes: the run may add this many to them.
        req.limits.processes = tasks_of(::getuid()) + s.processes;
    }
    for (const QString& name : QProcessEnvironment::systemEnvironment().keys())
        if (secret_like(name.toStdString())) req.env_remove.push_back(name.toStdString());
    // Without a namespace of its own, what the run started and left behind in its group would
    // outlive it.
    req.kill_group_after = true;
}

}  // namespace

SandboxSettings read_sandbox_settings(const Json& home, const Json& spec, std::vector<std::string>* problems) {
    SandboxSettings s;
    read_layer(home, s, "home configuration", problems);
    read_layer(spec, s, "agents/spec.json", problems);
    return s;
}

const char* sandbox_mode_name(SandboxMode mode) {
    switch (mode) {
        case SandboxMode::Required: return "required";
        case SandboxMode::Off: return "off";
        default: return "auto";
    }
}

std::string size_text(unsigned long long bytes) {
    if (bytes >= (1ull << 30) && bytes % (1ull << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
    if (bytes >= MiB && bytes % MiB == 0) return std::to_string(bytes / MiB) + " MiB";
    if (bytes >= MiB) return number_text(static_cast<double>(bytes) / MiB) + " MiB";
    return std::to_string(bytes / 1024) + " KiB";
}

std::string describe_sandbox(const SandboxSettings& s) {
    return std::string(sandbox_mode_name(s.mode)) + " \u00b7 network " + (s.network ? "on" : "off") + " \u00b7 memory " +
           size_text(s.address_space) + " \u00b7 files " + size_text(s.file_size) + " \u00b7 " + std::to_string(s.processes) +
           " processes \u00b7 " + std::to_string(s.open_files) + " open files";
}

bool bwrap_usable(const std::string& program) {
    static std::mutex mutex;
    static std::map<std::string, bool> known;
    // Keyed by where the program is: PATH may change, and a missing program is no answer to keep.
    const std::string found = bwrap_path(program);
    if (found.empty()) return false;
    std::lock_guard<std::mutex> lock(mutex);
    if (auto it = known.find(found); it != known.end()) return it->second;
    bool& usable = known[found];
    QTemporaryDir dir(QDir::tempPath() + "/tarvik_probe_XXXXXX");
    if (!dir.isValid()) return usable = false;
    Confinement c;
    c.settings.bwrap = found;
    c.writable = dir.path().toStdString();
    ProcessRequest req;
    req.program = visible_tool("true");
    req.timeout_ms = 15000;
    if (req.program.empty() || !wrap_in_bwrap(req, c, nullptr)) return usable = false;
    return usable = run_process(req).ok();
}

Isolation isolation_for(const SandboxSettings& s) {
    if (s.mode == SandboxMode::Off) return Isolation::None;
    if (bwrap_usable(s.bwrap)) return Isolation::Bwrap;
    return s.mode == SandboxMode::Required ? Isolation::Refused : Isolation::None;
}

const char* isolation_name(Isolation i) { return i == Isolation::Bwrap ? "bwrap" : "none"; }

std::string isolation_warning(const SandboxSettings& s) {
    if (s.mode == SandboxMode::Off) return SANDBOX_OFF_LINE;
    return isolation_for(s) == Isolation::Bwrap ? std::string() : std::string(NO_ISOLATION_LINE);
}

std::string refusal_message() {
    return "sandbox required but bubblewrap cannot run here: install bubblewrap (Debian package \"bubblewrap\") or set "
           "\"sandbox\" to \"auto\"";
}

void bound_gate_output(ProcessRequest& req) {
    // The gate keeps a bounded share of the output whatever the setting: that protects us, not
    // the machine.
    req.output_cap = req.output_cap ? std::min(req.output_cap, GATE_OUTPUT_CAP) : GATE_OUTPUT_CAP;
    req.keep = GATE_KEEP;
}

std::optional<KeptSandbox> plan_kept_sandbox(const Confinement& c, const std::vector<std::string>& folders, int fd) {
    if (c.settings.mode == SandboxMode::Off || isolation_for(c.settings) != Isolation::Bwrap) return std::nullopt;
    const std::string init = sandbox_init(c.settings.init);
    const std::string bwrap = bwrap_path(c.settings.bwrap);
    if (init.empty() || bwrap.empty() || folders.empty()) return std::nullopt;
    // Each run is given a fresh /tmp with only its own folder in it: that covers folders in /tmp.
    for (const auto& f : folders)
        if (!under(f, "/tmp") || f == "/tmp") return std::nullopt;
    KeptSandbox k;
    const Layout* lay = interpreter_layout(c.interpreter);
    if (lay) k.executable = lay->executable;
    Frame f = sandbox_frame(c, folders, "/", lay, init, true);
    if (::geteuid() == 0) k.uid = run_uid();
    k.bwrap = bwrap;
    k.args = std::move(f.args);
    k.args.insert(k.args.end(), {"--", INIT_INSIDE, "--serve", std::to_string(fd), k.uid ? std::to_string(*k.uid) : "-"});
    k.env = std::move(f.env);
    return k;
}

void hand_over_folder(const std::string& folder, uid_t uid) { hand_over(folder, uid); }

Isolation confine(ProcessRequest& req, const Confinement& c) {
    const Isolation iso = isolation_for(c.settings);
    if (iso == Isolation::Refused) return iso;
    bound_gate_output(req);
    if (c.settings.mode == SandboxMode::Off) return iso;  // the user's choice: as unconfined runs were
    const Layout* lay = interpreter_layout(c.interpreter);
    if (lay && req.program == c.interpreter) req.program = lay->executable;
    if (iso == Isolation::Bwrap && wrap_in_bwrap(req, c, lay)) return iso;
    fall_back(req, c);
    return Isolation::None;
}

std::string limit_reason(const ProcessResult& r, const SandboxSettings& s, int timeout_ms) {
    if (r.timed_out) return "time-out after " + number_text(timeout_ms / 1000.0) + " s";
    if (r.output_exceeded) return "killed: output limit (" + size_text(GATE_OUTPUT_CAP) + ")";
    if (!r.started || r.cancelled || r.ok()) return {};
    // Under bubblewrap a signal reaches us as an exit code of 128 + its number.
    const int sig = r.crashed ? r.exit_code : (r.exit_code > 128 && r.exit_code < 128 + 65 ? r.exit_code - 128 : 0);
    if (sig == SIGXCPU) return "killed: CPU time limit";
    if (sig == SIGXFSZ) return "killed: file size limit (" + size_text(s.file_size) + ")";
    const std::string text = r.out + "\n" + r.err;
    auto has = [&](const char* what) { return text.find(what) != std::string::npos; };
    if (has("MemoryError") || has("Cannot allocate memory") || has("std::bad_alloc"))
        return "killed: memory limit (" + size_text(s.address_space) + ")";
    if (has("Resource temporarily unavailable") || has("Cannot fork") || has("fork: retry"))
        return "killed: too many processes";
    if (has("File too large")) return "killed: file size limit (" + size_text(s.file_size) + ")";
    if (has("Too many open files")) return "killed: open files limit (" + std::to_string(s.open_files) + ")";
    return {};
}

}  // namespace tarvik::common
