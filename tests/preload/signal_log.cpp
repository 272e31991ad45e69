// A record of the signals a process sends again to one of its own threads: each pthread_kill of
// SIGINT or SIGTERM appends "<pid> <signal>" as a line to the file that ZENTRA_TEST_SIGNAL_LOG names
// (every process that has the variable, the children too: a test reads the lines of the pid it
// watches).  So a test tells a launcher that ended once its watcher had sent a signal again its
// last time from one that ended through a shorter bound, without reading a clock.
//
// The libraries are built with hidden symbols by default: the entry point is exported by hand, or
// the program's calls go past it to the C library's.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

using PthreadKill = int (*)(pthread_t, int);

// One line, in one write (O_APPEND: the lines of several processes never mix).
void note(int signum) {
    const char *file = std::getenv("ZENTRA_TEST_SIGNAL_LOG");
    if (!file) return;
    char line[64];
    const int length = std::snprintf(line, sizeof line, "%ld %d\n", static_cast<long>(::getpid()), signum);
    const int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    [[maybe_unused]] const ssize_t written = ::write(fd, line, static_cast<std::size_t>(length));
    ::close(fd);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int pthread_kill(pthread_t thread, int signum) {
    static const auto real = reinterpret_cast<PthreadKill>(::dlsym(RTLD_NEXT, "pthread_kill"));
    if (signum == SIGINT || signum == SIGTERM) note(signum);
    return real(thread, signum);
}
