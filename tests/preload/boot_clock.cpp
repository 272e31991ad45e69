// A boot clock that a test sets: the first read of CLOCK_BOOTTIME in the process gives the start
// (in clock ticks after boot, /proc/<pid>/stat) of the process whose number the file named by
// ZENTRA_TEST_BOOT_TICK_OF holds, once that file holds a whole line; every other read is the
// system's.  So a launcher notes as its own start the very tick in which that process started.  The
// tick given is written to that file's name with ".given" added (by the first process to give one),
// so that a test sees that its clock was read in place of the system's.
//
// The libraries are built with hidden symbols by default: the entry point is exported by hand, or
// the program's calls go past it to the C library's.
#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using ClockGettime = int (*)(clockid_t, struct timespec *);

std::atomic<bool> g_taken{false};

// The whole content of `path` (at most `size` - 1 bytes) as a C string; false when it cannot be read.
bool read_file(const char *path, char *text, std::size_t size) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t got = ::read(fd, text, size - 1);
    ::close(fd);
    if (got < 0) return false;
    text[got] = '\0';
    return true;
}

// The start of process `pid` in clock ticks after boot (field 22 of its stat), or 0.
unsigned long long start_tick(long pid) {
    char path[64], line[1024];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    if (!read_file(path, line, sizeof line)) return 0;
    const char *p = std::strrchr(line, ')');
    if (!p) return 0;
    // fields 3 (the state) to 22 (the start) follow the command name, one blank before each
    for (int field = 3; field <= 22 && p; ++field) p = std::strchr(p + 1, ' ');
    return p ? std::strtoull(p + 1, nullptr, 10) : 0;
}

// Writes `tick` and a newline to "<file>.given", unless a process has already.
void note_given(const char *file, unsigned long long tick) {
    char path[4096], text[32];
    if (std::snprintf(path, sizeof path, "%s.given", file) >= static_cast<int>(sizeof path)) return;
    const int length = std::snprintf(text, sizeof text, "%llu\n", tick);
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return;
    [[maybe_unused]] const ssize_t written = ::write(fd, text, static_cast<std::size_t>(length));
    ::close(fd);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int clock_gettime(clockid_t id, struct timespec *ts) {
    static const auto real = reinterpret_cast<ClockGettime>(::dlsym(RTLD_NEXT, "clock_gettime"));
    const char *file = std::getenv("ZENTRA_TEST_BOOT_TICK_OF");
    if (id != CLOCK_BOOTTIME || !file || g_taken.exchange(true)) return real(id, ts);
    char text[64] = {};
    for (int tries = 0; tries < 60000; ++tries) {  // a minute at most
        if (read_file(file, text, sizeof text) && std::strchr(text, '\n')) break;
        ::usleep(1000);
    }
    const unsigned long long tick = start_tick(std::strtol(text, nullptr, 10));
    const long per_second = ::sysconf(_SC_CLK_TCK) > 0 ? ::sysconf(_SC_CLK_TCK) : 100;
    if (tick == 0) return real(id, ts);
    // a moment after the tick began, inside it
    const unsigned long long ns = tick * (1000000000ULL / static_cast<unsigned long long>(per_second)) + 1000;
    ts->tv_sec = static_cast<time_t>(ns / 1000000000ULL);
    ts->tv_nsec = static_cast<long>(ns % 1000000000ULL);
    note_given(file, tick);
    return 0;
}
