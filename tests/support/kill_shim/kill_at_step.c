/* Preloaded (LD_PRELOAD) into a tarvik-cli run by the kill tests. With TARVIK_TEST_KILL_AT_STEP=N
 * the process is killed with SIGKILL, as a power cut or the OOM killer would end it, just before
 * its Nth step that changes a folder's entries: a rename, an unlink or remove, a link, a mkdir.
 * Those steps are where what other programs see on disk changes, so running a command with
 * N = 1, 2, ... until it completes stops it at every such point in turn, without guessing times. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static atomic_long steps;

static void step(void) {
    static long kill_at = -1;
    if (kill_at < 0) {
        const char* v = getenv("TARVIK_TEST_KILL_AT_STEP");
        kill_at = v ? atol(v) : 0;
    }
    if (atomic_fetch_add(&steps, 1) + 1 == kill_at) kill(getpid(), SIGKILL);
}

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

int rename(const char* from, const char* to) {
    step();
    return REAL(rename)(from, to);
}

int renameat(int fd1, const char* from, int fd2, const char* to) {
    step();
    return REAL(renameat)(fd1, from, fd2, to);
}

int renameat2(int fd1, const char* from, int fd2, const char* to, unsigned flags) {
    step();
    return REAL(renameat2)(fd1, from, fd2, to, flags);
}

int unlink(const char* path) {
    step();
    return REAL(unlink)(path);
}

int unlinkat(int fd, const char* path, int flags) {
    step();
    return REAL(unlinkat)(fd, path, flags);
}

int remove(const char* path) {
    step();
    return REAL(remove)(path);
}

int link(const char* from, const char* to) {
    step();
    return REAL(link)(from, to);
}

int linkat(int fd1, const char* from, int fd2, const char* to, int flags) {
    step();
    return REAL(linkat)(fd1, from, fd2, to, flags);
}

int mkdir(const char* path, mode_t mode) {
    step();
    return REAL(mkdir)(path, mode);
}
