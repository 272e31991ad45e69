#include "zentra/parallel/blas_threads.hpp"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "zentra/parallel/blocking.hpp"
#include "zentra/parallel/pool.hpp"

namespace zentra::parallel {

namespace {

struct Blas {
    void (*set)(int) = nullptr;
    int (*get)() = nullptr;
    int own = 0;      // the count the library runs with when the cap allows it
    int written = 0;  // the count written last (0: none yet)
    int held = 0;     // inside limiting scopes: the count they give back
};

// An OpenMP runtime: its count applies to the parallel regions the calling thread starts.
struct OpenMp {
    void (*set)(int) = nullptr;
    int (*get)() = nullptr;
};

struct Loaded {
    std::vector<std::string> names;
    unsigned long long adds = 0;
    bool has_adds = false;
};

int list_object(dl_phdr_info *info, std::size_t size, void *data) {
    auto *loaded = static_cast<Loaded *>(data);
    if (!loaded->has_adds && size >= offsetof(dl_phdr_info, dlpi_adds) + sizeof info->dlpi_adds) {
        loaded->adds = info->dlpi_adds;
        loaded->has_adds = true;
    }
    if (info->dlpi_name && info->dlpi_name[0]) loaded->names.emplace_back(info->dlpi_name);
    return 0;
}

int count_loads(dl_phdr_info *info, std::size_t size, void *data) {
    if (size >= offsetof(dl_phdr_info, dlpi_adds) + sizeof info->dlpi_adds)
        *static_cast<unsigned long long *>(data) = info->dlpi_adds;
    return 1;  // the counter is the same in every entry: the first is enough
}

// Taken inside a Blocking scope only (never with the GIL held): its holder may wait for the
// loader's lock.
std::mutex g_mutex;                      // guards everything below
std::vector<Blas> g_blas;
std::vector<OpenMp> g_openmp;
std::unordered_set<std::string> g_looked;  // the objects looked into already
unsigned long long g_scanned_at = 0;       // the loader's load counter at the last scan
bool g_scanned = false;
// The limits of the scopes open now (BlasOnOneThreadFor is a limit of 1), with how many scopes hold
// each: while one is open the library runs at the smallest, `held` standing for its own count.
std::map<int, int> g_limits;

int lowest_limit() { return g_limits.begin()->first; }

// The count a library runs at inside the scopes, its own count being `held`.
int limited(int held) { return std::max(1, std::min(held, lowest_limit())); }

// Adds the symbol pair `set_name` / `get_name` that `handle` reaches to `found`, once per library
// that defines it; the library stays loaded for good (one more reference, never dropped).
template <class Api>
void add_defined(void *handle, const char *set_name, const char *get_name, std::vector<Api> &found) {
    auto *set = reinterpret_cast<decltype(Api::set)>(dlsym(handle, set_name));
    auto *get = reinterpret_cast<decltype(Api::get)>(dlsym(handle, get_name));
    if (!set || !get) return;
    if (std::any_of(found.begin(), found.end(), [&](const Api &a) { return a.set == set; })) return;
    Dl_info where{};
    if (dladdr(reinterpret_cast<void *>(set), &where) && where.dli_fname &&
        dlopen(where.dli_fname, RTLD_NOW | RTLD_NOLOAD)) {
        Api api;
        api.set = set;
        api.get = get;
        found.push_back(api);
    }
}

// Adds the OpenBLAS libraries and OpenMP runtimes loaded since the last scan (a scan runs only when the loader
// has loaded something since, and looks only into objects it has not seen).  The names are
// gathered first and opened afterwards: dlopen is not called under dl_iterate_phdr's lock.
void scan() {
    unsigned long long adds = 0;
    dl_iterate_phdr(count_loads, &adds);
    if (g_scanned && adds == g_scanned_at && adds != 0) return;
    Loaded loaded;
    dl_iterate_phdr(list_object, &loaded);
    for (const std::string &name : loaded.names) {
        if (!g_looked.insert(name).second) continue;
        void *handle = dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (!handle) continue;
        add_defined(handle, "openblas_set_num_threads", "openblas_get_num_threads", g_blas);
        add_defined(handle, "omp_set_num_threads", "omp_get_max_threads", g_openmp);
        dlclose(handle);  // NOLOAD took a reference only
    }
    g_scanned = true;
    g_scanned_at = loaded.has_adds ? loaded.adds : adds;
}

}  // namespace

unsigned follow_cap_in_blas() {
    const int cap = static_cast<int>(std::min(detail::cap_without_reading(), kMaxThreads));
    const Blocking outside;
    std::lock_guard<std::mutex> lock(g_mutex);
    scan();
    unsigned in_force = 0;
    for (Blas &b : g_blas) {
        // inside limiting scopes the library runs at their limit and `held` stands for its count
        const bool lowered = !g_limits.empty() && b.held > 0;
        const int current = lowered ? b.held : b.get();
        // first contact, or set by someone else since: that count is the library's own
        if (b.written == 0 || current != b.written) b.own = std::max(1, current);
        const int target = std::max(1, std::min(b.own, cap));
        if (lowered) {
            b.held = target;
            if (b.get() != limited(target)) b.set(limited(target));
        } else if (target != current) {
            b.set(target);
        }
        b.written = target;
        in_force = static_cast<unsigned>(target);
    }
    return in_force;
}

BlasOnOneThreadFor::BlasOnOneThreadFor() { hold(); }

BlasOnOneThreadFor::BlasOnOneThreadFor(double macs, double line) {
    if (macs < line) hold();
}

namespace {

// Both under g_mutex.  A library found while scopes are open is lowered from then on.
void hold_at_most(int limit) {
    ++g_limits[limit];
    for (Blas &b : g_blas) {
        if (b.held == 0) b.held = b.get();
        if (b.get() > limited(b.held)) b.set(limited(b.held));
    }
}

void let_go_of(int limit) {
    auto at = g_limits.find(limit);
    if (at == g_limits.end()) return;
    const int lowest_before = lowest_limit();
    if (--at->second == 0) g_limits.erase(at);
    for (Blas &b : g_blas) {
        if (b.held <= 0) continue;
        const int applied = std::max(1, std::min(b.held, lowest_before));
        // a count someone else set meanwhile stands
        if (b.get() == applied) {
            const int next = g_limits.empty() ? b.held : limited(b.held);
            if (next != applied) b.set(next);
        }
        if (g_limits.empty()) b.held = 0;
    }
}

}  // namespace

void BlasOnOneThreadFor::hold() {
    const Blocking outside;
    std::lock_guard<std::mutex> lock(g_mutex);
    scan();
    hold_at_most(1);
    active_ = true;
}

BlasOnOneThreadFor::~BlasOnOneThreadFor() {
    if (!active_) return;
    const Blocking outside;
    std::lock_guard<std::mutex> lock(g_mutex);
    let_go_of(1);
}

LibraryThreadsAtMost::LibraryThreadsAtMost(unsigned threads) : limit_(static_cast<int>(std::max(1u, threads))) {
    const Blocking outside;
    std::lock_guard<std::mutex> lock(g_mutex);
    scan();
    hold_at_most(limit_);
    for (const OpenMp &omp : g_openmp) {
        const int before = omp.get();
        openmp_before_.push_back(before);
        if (before > limit_) omp.set(limit_);
    }
}

LibraryThreadsAtMost::~LibraryThreadsAtMost() {
    const Blocking outside;
    std::lock_guard<std::mutex> lock(g_mutex);
    let_go_of(limit_);
    // runtimes found since were never lowered
    for (std::size_t k = 0; k < openmp_before_.size() && k < g_openmp.size(); ++k)
        if (openmp_before_[k] > limit_ && g_openmp[k].get() == limit_) g_openmp[k].set(openmp_before_[k]);
}

}  // namespace zentra::parallel
