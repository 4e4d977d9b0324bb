/* tarvik-sandbox-init: the first process of a gate's sandbox.
 *
 *   tarvik-sandbox-init UID|- PROGRAM [ARG...]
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
 * It exists because the kernel never holds root to a process limit: the candidate must run
 * under a user id of its own. It is linked statically and does nothing else, so a sandboxed run
 * starts one small program where a general tool would load its libraries and locale first.
 * Under root it stays root itself, so it does not count against the run's process limit and
 * keeps bubblewrap's parent-death signal, which a change of user id would clear. */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/capability.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

static int fail(const char* what) {
    fprintf(stderr, "tarvik-sandbox-init: %s: %s\n", what, strerror(errno));
    return 126;
}

/* Raw system calls: the C library's set*id wrappers would also act on other threads, and
 * there are none to act on. */
static int become(uid_t id) {
    if (syscall(SYS_setgroups, 0, NULL) != 0) return fail("setgroups");
    /* Dropping the bounding set needs CAP_SETPCAP, which goes with the user id. */
    for (int cap = 0; cap <= 63; ++cap)
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) return fail("dropping the capability bounding set");
    if (syscall(SYS_setresgid, id, id, id) != 0) return fail("setresgid");
    if (syscall(SYS_setresuid, id, id, id) != 0) return fail("setresuid");
    /* Leaving root empties the permitted and effective sets; the inheritable one stays. */
    struct __user_cap_header_struct head = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct none[2];
    memset(none, 0, sizeof none);
    if (syscall(SYS_capset, &head, none) != 0) return fail("capset");
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return fail("no_new_privs");
    uid_t r, e, s;
    gid_t rg, eg, sg;
    if (getresuid(&r, &e, &s) != 0 || getresgid(&rg, &eg, &sg) != 0 || r != id || e != id || s != id || rg != id ||
        eg != id || sg != id) {
        errno = EPERM;
        return fail("the user id did not change");
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: tarvik-sandbox-init UID|- PROGRAM [ARG...]\n");
        return 125;
    }
    /* "-": keep the ids it was started with (a sandbox that an ordinary user starts). */
    const int keep = strcmp(argv[1], "-") == 0;
    char* end = NULL;
    errno = 0;
    const unsigned long id = keep ? 0 : strtoul(argv[1], &end, 10);
    if (!keep && (errno != 0 || end == argv[1] || *end != '\0' || id == 0 || id > 0xfffffffeul)) {
        fprintf(stderr, "tarvik-sandbox-init: not a user id other than root: %s\n", argv[1]);
        return 125;
    }

    const pid_t child = fork();
    if (child < 0) return fail("fork");
    if (child == 0) {
        const int why = keep ? 0 : become((uid_t)id);
        if (why != 0) _exit(why);
        execvp(argv[2], argv + 2);
        fprintf(stderr, "tarvik-sandbox-init: cannot run %s: %s\n", argv[2], strerror(errno));
        _exit(127);
    }
    for (;;) {
        int status = 0;
        const pid_t done = wait(&status);
        if (done < 0) {
            if (errno == EINTR) continue;
            return fail("wait");
        }
        if (done != child) continue;  /* an orphan handed to us */
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return 128 + WTERMSIG(status);
    }
}
