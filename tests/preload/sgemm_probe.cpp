// Put in front of a child's libraries (LD_PRELOAD) by the signal tests: reports on standard error
// that a call reached oneDNN's sgemm entry point, once, then hands the call on to the library.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace {

using Sgemm = int (*)(char, char, std::int64_t, std::int64_t, std::int64_t, float, const float *, std::int64_t,
                      const float *, std::int64_t, float, float *, std::int64_t);

std::atomic<bool> g_reported{false};

}  // namespace

extern "C" __attribute__((visibility("default"))) int dnnl_sgemm(char ta, char tb, std::int64_t m, std::int64_t n,
                                                                 std::int64_t k, float alpha, const float *a,
                                                                 std::int64_t lda, const float *b, std::int64_t ldb,
                                                                 float beta, float *c, std::int64_t ldc) {
    if (!g_reported.exchange(true)) {
        static const char line[] = "sgemm probe: dnnl_sgemm called\n";
        [[maybe_unused]] const ssize_t written = write(2, line, sizeof line - 1);
    }
    static const auto next = reinterpret_cast<Sgemm>(dlsym(RTLD_NEXT, "dnnl_sgemm"));
    if (!next) return 1;  // no library behind it: the caller takes its other product
    return next(ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}
