/* tarvik-sandbox-init: the first process of a gate's sandbox.
 *
 *   tarvik-sandbox-init UID|- PROGRAM [ARG...]
 *   tarvik-sandbox-init --serve FD UID|-
 *
 * bubblewrap starts it as process 1 of the sandbox's PID namespace. It starts PROGRAM (a path,
 * or a name looked up on the sandbox's PATH) as user and group UID, with no supplementary
 * groups, no capabilities (none to inherit, none that any later program could regain) and
 * no_new_privs; then it reaps whatever is orphaned into it until PROGRAM ends, and ends with
 * PROGRAM's status (128 + the signal for one that was killed). Its end takes the rest of the
 * namespace with it, and bubblewrap, which waits for it, returns only when nothing of the run
 * is left. With "-" for UID it keeps the ids it was started with: a sandbox that an ordinary
 * user starts has nothing to give up.
 *
 * With --serve one sandbox runs the commands of a whole gate, one after the other, so that
 * bubblewrap's own start is paid once per gate instead of once per command. The commands
 * arrive on the socket FD (see "The conversation" below), each with its working folder, its
 * one writable folder, its limits, its arguments, its environment and its three standard
 * streams. Each runs as if its sandbox were its own: a mount namespace of its own in which /tmp
 * and /dev/shm are fresh and the only staged folder there is its own, an IPC namespace of its
 * own, and when it ends everything else in the sandbox is killed and reaped before its status
 * is reported. For that this process keeps the capabilities to mount and to signal the run's
 * user; the commands never have them.
 *
 * It exists because the kernel never holds root to a process limit: the candidate must run
 * under a user id of its own. It is linked statically and does nothing else, so a sandboxed run
 * starts one small program where a general tool would load its libraries and locale first.
 * Under root it stays root itself, so it does not count against the run's process limit and
 * keeps bubblewrap's parent-death signal, which a change of user id would clear. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

static int fail(const char* what) {
    fprintf(stderr, "tarvik-sandbox-init: %s: %s\n", what, strerror(errno));
    return 126;
}

/* Dropping the bounding set needs CAP_SETPCAP, which goes with the user id: it comes first. */
static int drop_bounding_set(void) {
    for (int cap = 0; cap <= 63; ++cap)
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) return fail("dropping the capability bounding set");
    return 0;
}

/* Leaving root empties the permitted and effective sets; the inheritable and ambient ones
 * stay until they are cleared. */
static int clear_capabilities(void) {
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    struct __user_cap_header_struct head = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct none[2];
    memset(none, 0, sizeof none);
    if (syscall(SYS_capset, &head, none) != 0) return fail("capset");
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return fail("no_new_privs");
    return 0;
}

/* Raw system calls: the C library's set*id wrappers would also act on other threads, and
 * there are none to act on. */
static int become(uid_t id) {
    if (syscall(SYS_setgroups, 0, NULL) != 0) return fail("setgroups");
    int why = drop_bounding_set();
    if (why != 0) return why;
    if (syscall(SYS_setresgid, id, id, id) != 0) return fail("setresgid");
    if (syscall(SYS_setresuid, id, id, id) != 0) return fail("setresuid");
    why = clear_capabilities();
    if (why != 0) return why;
    uid_t r, e, s;
    gid_t rg, eg, sg;
    if (getresuid(&r, &e, &s) != 0 || getresgid(&rg, &eg, &sg) != 0 || r != id || e != id || s != id || rg != id ||
        eg != id || sg != id) {
        errno = EPERM;
        return fail("the user id did not change");
    }
    return 0;
}

/* The ids stay; what the sandbox's first process was given to set up each command goes. */
static int keep_ids_drop_the_rest(void) {
    const int why = drop_bounding_set();
    return why != 0 ? why : clear_capabilities();
}

/* "-" (keep the ids) or a user id other than root; 0 when `text` is neither. */
static int read_id(const char* text, int* keep, uid_t* id) {
    *keep = strcmp(text, "-") == 0;
    if (*keep) return 1;
    char* end = NULL;
    errno = 0;
    const unsigned long v = strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v == 0 || v > 0xfffffffeul) return 0;
    *id = (uid_t)v;
    return 1;
}

static int status_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

/* ---- one program, then the end of the sandbox ---- */

static int run_one(int keep, uid_t id, char** argv) {
    const pid_t child = fork();
    if (child < 0) return fail("fork");
    if (child == 0) {
        const int why = keep ? 0 : become(id);
        if (why != 0) _exit(why);
        execvp(argv[0], argv);
        fprintf(stderr, "tarvik-sandbox-init: cannot run %s: %s\n", argv[0], strerror(errno));
        _exit(127);
    }
    for (;;) {
        int status = 0;
        const pid_t done = wait(&status);
        if (done < 0) {
            if (errno == EINTR) continue;
            return fail("wait");
        }
        if (done != child) continue; /* an orphan handed to us */
        return status_code(status);
    }
}

/* ---- many commands in one sandbox ----
 *
 * The conversation, one datagram per message on a SOCK_SEQPACKET socket:
 *   we say "Y" once we are ready;
 *   they say "R" followed by NUL-terminated fields: the working folder, the writable folder,
 *     five limits (address space, CPU seconds, file size, open files, processes; a number or
 *     "-"), the number of arguments, the arguments (the first is the program), the number of
 *     environment entries and the entries; with it three descriptors: standard input, output
 *     and error;
 *   we answer "D" and the command's status as a number once it and everything it started are
 *     gone, or "F" and why it could not be started;
 *   they may say "K" while a command runs: it and everything it started are killed.
 * The end of their side of the socket ends the sandbox. */

#define REQUEST_MAX (256 * 1024)
#define FIELDS_MAX 8192
/* Where the command's staged folder waits while a fresh /tmp covers its place. */
#define HELD "/run/tarvik-held"

struct command {
    const char* cwd;
    const char* own;
    const char* limits[5];
    char* argv[FIELDS_MAX / 2 + 1];
    char* envp[FIELDS_MAX / 2 + 1];
    int fds[3];
};

static void reply(int sock, const char* text) { send(sock, text, strlen(text), MSG_NOSIGNAL); }

/* One message and the descriptors that came with it (-1 where none). <= 0: the other side is gone. */
static ssize_t receive(int sock, char* buf, size_t size, int fds[3]) {
    char space[CMSG_SPACE(3 * sizeof(int))];
    struct iovec io = {buf, size};
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = space;
    msg.msg_controllen = sizeof space;
    fds[0] = fds[1] = fds[2] = -1;
    ssize_t n;
    do n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        int got[3];
        memcpy(got, CMSG_DATA(c), (count < 3 ? count : 3) * sizeof(int));
        for (size_t i = 0; i < count && i < 3; ++i) fds[i] = got[i];
    }
    if (n > 0 && (msg.msg_flags & MSG_TRUNC)) n = -2; /* larger than any request we take */
    return n;
}

static void close_all(int fds[3]) {
    for (int i = 0; i < 3; ++i)
        if (fds[i] >= 0) close(fds[i]);
}

/* Reads the "R" message's fields into `cmd`; 0 when they do not make a command. */
static int parse(char* buf, size_t n, struct command* cmd) {
    char* fields[FIELDS_MAX];
    size_t count = 0;
    buf[n] = '\0';
    for (char* p = buf + 1; p < buf + n && count < FIELDS_MAX; p += strlen(p) + 1) fields[count++] = p;
    if (buf[n - 1] != '\0' || count < 9) return 0;
    size_t at = 0;
    cmd->cwd = fields[at++];
    cmd->own = fields[at++];
    for (int i = 0; i < 5; ++i) cmd->limits[i] = fields[at++];
    const size_t argc = strtoul(fields[at++], NULL, 10);
    if (argc == 0 || argc > FIELDS_MAX / 2 || at + argc >= count) return 0;
    for (size_t i = 0; i < argc; ++i) cmd->argv[i] = fields[at++];
    cmd->argv[argc] = NULL;
    const size_t envc = strtoul(fields[at++], NULL, 10);
    if (envc > FIELDS_MAX / 2 || at + envc != count) return 0;
    for (size_t i = 0; i < envc; ++i) cmd->envp[i] = fields[at++];
    cmd->envp[envc] = NULL;
    return cmd->own[0] == '/' && cmd->cwd[0] == '/';
}

static int under(const char* path, const char* dir) {
    const size_t n = strlen(dir);
    return strncmp(path, dir, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

/* The folders from /tmp down to `path`, made in the fresh /tmp. */
static int make_way(const char* path) {
    char buf[4096];
    if (strlen(path) >= sizeof buf) {
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(buf, path);
    for (char* p = buf + strlen("/tmp/"); *p; ++p) {
        if (*p != '/') continue;
        *p = '\0';
        if (mkdir(buf, 0755) != 0 && errno != EEXIST) return -1;
        *p = '/';
    }
    return mkdir(buf, 0755) != 0 && errno != EEXIST ? -1 : 0;
}

/* The command's own view of the sandbox: what the commands before it left in /tmp, /dev/shm
 * and System V IPC is out of sight, and of the staged folders only its own is there. */
static int enter_own_view(const char* own) {
    if (unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0) return fail("unshare");
    if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0) return fail("making the mounts private");
    const int in_tmp = under(own, "/tmp") && strcmp(own, "/tmp") != 0;
    if (in_tmp && mount(own, HELD, NULL, MS_BIND | MS_REC, NULL) != 0) return fail("holding the staged folder");
    if (mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=536870912") != 0) return fail("a fresh /tmp");
    struct stat shm;
    if (stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode)) {
        char options[64];
        snprintf(options, sizeof options, "mode=%o", (unsigned)(shm.st_mode & 07777));
        if (mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, options) != 0) return fail("a fresh /dev/shm");
    }
    if (in_tmp) {
        if (make_way(own) != 0) return fail("the way to the staged folder");
        if (mount(HELD, own, NULL, MS_MOVE, NULL) != 0) return fail("placing the staged folder");
    }
    return 0;
}

static void set_limit(int resource, const char* text, int cpu) {
    if (strcmp(text, "-") == 0) return;
    const rlim_t v = (rlim_t)strtoull(text, NULL, 10);
    /* CPU time: the soft limit's SIGXCPU names the cause; the hard one a second later kills. */
    const struct rlimit lim = {v, cpu ? v + 1 : v};
    setrlimit(resource, &lim);
}

static void run_command(const struct command* cmd, int keep, uid_t id, const sigset_t* mask) {
    for (int i = 0; i < 3; ++i)
        if (cmd->fds[i] < 0 || dup2(cmd->fds[i], i) < 0) _exit(fail("standard streams"));
    setsid();
    int why = enter_own_view(cmd->own);
    if (why == 0 && chdir(cmd->cwd) != 0) why = fail("chdir");
    if (why != 0) _exit(why);
    set_limit(RLIMIT_AS, cmd->limits[0], 0);
    set_limit(RLIMIT_CPU, cmd->limits[1], 1);
    set_limit(RLIMIT_FSIZE, cmd->limits[2], 0);
    set_limit(RLIMIT_NOFILE, cmd->limits[3], 0);
    set_limit(RLIMIT_NPROC, cmd->limits[4], 0);
    why = keep ? keep_ids_drop_the_rest() : become(id);
    if (why != 0) _exit(why);
    sigprocmask(SIG_SETMASK, mask, NULL);
    execvpe(cmd->argv[0], cmd->argv, cmd->envp);
    fprintf(stderr, "tarvik-sandbox-init: cannot run %s: %s\n", cmd->argv[0], strerror(errno));
    _exit(127);
}

/* Everything in the namespace but us is killed and reaped: the next command finds nothing of
 * this one. */
static void sweep(void) {
    kill(-1, SIGKILL);
    for (;;) {
        if (waitpid(-1, NULL, 0) > 0) continue;
        if (errno == EINTR) continue;
        break; /* ECHILD: nothing left */
    }
}

static int serve(int sock, int keep, uid_t id) {
    sigset_t chld, old;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    if (sigprocmask(SIG_BLOCK, &chld, &old) != 0) return fail("sigprocmask");
    const int sfd = signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sfd < 0) return fail("signalfd");
    fcntl(sock, F_SETFD, FD_CLOEXEC);
    static char buf[REQUEST_MAX + 1];
    static struct command cmd;
    reply(sock, "Y");
    for (;;) {
        const ssize_t n = receive(sock, buf, REQUEST_MAX, cmd.fds);
        if (n == 0 || (n < 0 && n != -2)) return 0; /* they are gone: so is the sandbox */
        if (n == -2 || buf[0] != 'R' || !parse(buf, (size_t)n, &cmd)) {
            close_all(cmd.fds);
            if (n == -2 || buf[0] != 'K') reply(sock, "Fnot a command this program understands");
            continue;
        }
        const pid_t child = fork();
        if (child == 0) run_command(&cmd, keep, id, &old);
        close_all(cmd.fds);
        if (child < 0) {
            char why[128];
            snprintf(why, sizeof why, "Ffork: %s", strerror(errno));
            reply(sock, why);
            continue;
        }
        int status = 0, ended = 0, gone = 0;
        while (!ended) {
            struct pollfd fds[2] = {{sfd, POLLIN, 0}, {sock, POLLIN, 0}};
            if (poll(fds, gone ? 1 : 2, -1) < 0) {
                if (errno == EINTR) continue;
                return fail("poll");
            }
            if (fds[0].revents) {
                struct signalfd_siginfo info;
                while (read(sfd, &info, sizeof info) > 0) {
                }
                int st = 0;
                for (pid_t done; (done = waitpid(-1, &st, WNOHANG)) > 0;)
                    if (done == child) {
                        status = st;
                        ended = 1;
                    }
            }
            if (!gone && fds[1].revents) {
                int none[3];
                const ssize_t m = receive(sock, buf, REQUEST_MAX, none);
                close_all(none);
                if (m == 0 || (m < 0 && m != -2)) gone = 1;
                if (gone || (m > 0 && buf[0] == 'K')) kill(-1, SIGKILL);
            }
        }
        sweep();
        if (gone) return 0;
        char done[32];
        snprintf(done, sizeof done, "D%d", status_code(status));
        reply(sock, done);
    }
}

int main(int argc, char** argv) {
    int keep = 0;
    uid_t id = 0;
    if (argc == 4 && strcmp(argv[1], "--serve") == 0) {
        char* end = NULL;
        const long sock = strtol(argv[2], &end, 10);
        if (end == argv[2] || *end != '\0' || sock < 3 || fcntl((int)sock, F_GETFD) < 0 || !read_id(argv[3], &keep, &id)) {
            fprintf(stderr, "tarvik-sandbox-init: --serve needs an open socket and a user id other than root: %s %s\n",
                    argv[2], argv[3]);
            return 125;
        }
        return serve((int)sock, keep, id);
    }
    if (argc < 3 || strcmp(argv[1], "--serve") == 0) {
        fprintf(stderr, "usage: tarvik-sandbox-init UID|- PROGRAM [ARG...]\n"
                        "       tarvik-sandbox-init --serve FD UID|-\n");
        return 125;
    }
    /* "-": keep the ids it was started with (a sandbox that an ordinary user starts). */
    if (!read_id(argv[1], &keep, &id)) {
        fprintf(stderr, "tarvik-sandbox-init: not a user id other than root: %s\n", argv[1]);
        return 125;
    }
    return run_one(keep, id, argv + 2);
}
