// The threads of the BLAS that numpy, SciPy and LibTorch call, kept inside the package's
// thread cap (num_threads()).
//
// On this system the three load one library, OpenBLAS (its pthreads build, through the
// alternatives system's libblas.so.3), found at run time in the loaded objects: none loaded,
// nothing to do.  Its thread count is process-wide, not per thread, so it follows the cap and
// not the pool: it is held at the smaller of the cap and the library's own count (the count
// it started with, from OPENBLAS_NUM_THREADS, GOTO_NUM_THREADS or OMP_NUM_THREADS when the
// process sets one, else the processors; or the count someone else, threadpoolctl for one,
// set since the last adjustment, which then becomes its own).  So the cap only ever lowers
// it, and raising the cap again gives back no more than the library's own count.
//
// The count is adjusted when the cap is first read or changes (set_num_threads) and when a
// module of the package loads (before the cap is read, to the count it would start at).  No pool work calls the BLAS (the kernels use none; LibTorch and the Python
// libraries are called outside the pool), so a process-wide count is enough.
#pragma once

#include <vector>

namespace zentra::parallel {

// Adjusts every loaded OpenBLAS as above; returns the count now in force (of the last one
// found), 0 when none is loaded.  Safe from any thread; the scan of the loaded libraries and the
// library's count run inside a Blocking scope (blocking.hpp), so the GIL is let go meanwhile.
unsigned follow_cap_in_blas();

// Multiply-adds below which OpenBLAS's threads gain nothing: its own rule splits a matrix product
// only beyond 4 x 65,536 of them (and a matrix-vector product from 9,216 entries on).
constexpr double kBlasSplitMacs = 4.0 * 65536;

// For its scope, the BLAS at one thread when the products of the work it is about to run hold fewer
// than `line` multiply-adds (else nothing changes), or, constructed without arguments, whatever the
// work (a solve that gains nothing from the threads at any order, GraphQUIC's).  Woken for a small
// product, OpenBLAS's threads spin for about a tenth of a second after it, beside the serial work that
// follows on the same processors (a prediction's labelling, a solve's coordinate sweeps), and gain
// nothing in it.  Scopes may overlap across threads and nest: the first lowers the count, the last
// gives it back; follow_cap_in_blas meanwhile keeps it lowered and adjusts the count given back.
// Opening and closing a scope let go of the GIL for the scan and the count, as follow_cap_in_blas
// does.
class BlasOnOneThreadFor {
public:
    BlasOnOneThreadFor();
    explicit BlasOnOneThreadFor(double macs, double line = kBlasSplitMacs);
    ~BlasOnOneThreadFor();
    BlasOnOneThreadFor(const BlasOnOneThreadFor &) = delete;
    BlasOnOneThreadFor &operator=(const BlasOnOneThreadFor &) = delete;

private:
    void hold();
    bool active_ = false;
};

// For its scope, the BLAS (process-wide) and the OpenMP runtimes (for the parallel regions the
// calling thread starts) at no more than `threads` threads, each at the smaller of that and its count
// before; the counts before are given back on destruction (where nobody set another meanwhile).
// The OpenBLAS libraries and OpenMP runtimes are found in the loaded objects without Python code;
// opening and closing let go of the GIL as follow_cap_in_blas does.  Scopes may overlap and nest
// with each other and with BlasOnOneThreadFor (the BLAS runs at the smallest limit open).
class LibraryThreadsAtMost {
public:
    explicit LibraryThreadsAtMost(unsigned threads);
    ~LibraryThreadsAtMost();
    LibraryThreadsAtMost(const LibraryThreadsAtMost &) = delete;
    LibraryThreadsAtMost &operator=(const LibraryThreadsAtMost &) = delete;

private:
    int limit_;
    std::vector<int> openmp_before_;
};

namespace detail {
// The cap when it has been read, else the count it would start at now; reads nothing into
// the cap (pool.cpp).
unsigned cap_without_reading();
}  // namespace detail

}  // namespace zentra::parallel
