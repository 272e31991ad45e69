#include "zentra/parallel/blas_threads.hpp"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstddef>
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
    int held = 0;     // inside one-thread scopes: the count they give back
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
std::unordered_set<std::string> g_looked;  // the objects looked into already
unsigned long long g_scanned_at = 0;       // the loader's load counter at the last scan
bool g_scanned = false;
int g_one_thread_scopes = 0;               // BlasOnOneThreadFor scopes open now

// Adds the OpenBLAS libraries loaded since the last scan (a scan runs only when the loader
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
        auto *set = reinterpret_cast<void (*)(int)>(dlsym(handle, "openblas_set_num_threads"));
        auto *get = reinterpret_cast<int (*)()>(dlsym(handle, "openblas_get_num_threads"));
        const bool known = std::any_of(g_blas.begin(), g_blas.end(), [&](const Blas &b) { return b.set == set; });
        if (set && get && !known) {
            // the library that defines them stays loaded for good: one more reference, never dropped
            Dl_info where{};
            if (dladdr(reinterpret_cast<void *>(set), &where) && where.dli_fname &&
                dlopen(where.dli_fname, RTLD_NOW | RTLD_NOLOAD))
                g_blas.push_back(Blas{set, get});
        }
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
        // inside one-thread scopes the library runs at 1 and `held` stands for its count
        const bool lowered = g_one_thread_scopes > 0 && b.held > 0;
        const int current = lowered ? b.held : b.get();
        // first contact, or set by someone else since: that count is the library's own
        if (b.written == 0 || current != b.written) b.own = std::max(1, current);
        const int target = std::max(1, std::min(b.own, cap));
        if (lowered) b.held = target;
        else if (target != current) b.set(target);
        b.written = target;
        in_force = static_cast<unsigned>(target);
    }
    return in_force;
}

BlasOnOneThreadFor::BlasOnOneThreadFor() { hold(); }

BlasOnOneThreadFor::BlasOnOneThreadFor(double macs, double line) {
    if (macs < line) hold();
}

void BlasOnOneThreadFor::hold() {
    const Blocking outside;
    std::lock_guard<std::mutex> lock(g_mutex);
    scan();
    if (g_one_thread_scopes++ == 0) {
        for (Blas &b : g_blas) {
            b.held = b.get();
            if (b.held > 1) b.set(1);
        }
    }
    active_ = true;
}

BlasOnOneThreadFor::~BlasOnOneThreadFor() {
    if (!active_) return;
    const Blocking outside;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (--g_one_thread_scopes > 0) return;
    for (Blas &b : g_blas) {
        // a library first found inside the scope was never lowered (held 0)
        if (b.held > 1 && b.get() == 1) b.set(b.held);
        b.held = 0;
    }
}

}  // namespace zentra::parallel
