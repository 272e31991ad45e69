#include "zentra/py/package_library.hpp"
#include "zentra/py/gil.hpp"

#include <dlfcn.h>
#include <pybind11/pybind11.h>

#include <map>
#include <mutex>
#include <string>

#include "zentra/parallel/interrupt.hpp"
#include "zentra/py/errors.hpp"

namespace zentra::py {

namespace {

struct Opened {
    void *handle = nullptr;
    std::string failure;
};

}  // namespace

void *package_library_symbol(const char *file, const char *symbol, const char *what) {
    static std::mutex mutex;
    static std::map<std::string, Opened> opened;
    const std::string dir = py::cast<std::string>(zentra::py::import_module("zentra_ts_libs").attr("__path__")[py::int_(0)]);
    std::string failure;
    void *address = nullptr;
    {
        // dlopen and dlsym wait for the loader's lock, which another thread may hold while it
        // waits for the GIL (a threadpoolctl scan); the lock here is only ever taken without it
        ::zentra::py::WithoutGil outside;
        std::lock_guard<std::mutex> lock(mutex);
        auto [it, fresh] = opened.try_emplace(file);
        Opened &lib = it->second;
        if (fresh) {
            const std::string path = dir + "/_lib/" + file;
            lib.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!lib.handle) {
                const char *why = dlerror();
                lib.failure = std::string("the LibTorch ") + what + " library cannot be loaded (" + path +
                              "): " + (why ? why : "unknown error");
            } else if (void *set = dlsym(lib.handle, "zentra_set_interrupt_hook")) {
                // a library with loops of its own watches for Ctrl-C through the same hook
                reinterpret_cast<void (*)(::zentra::parallel::InterruptHook)>(set)(::zentra::parallel::interrupt_hook());
            }
        }
        if (lib.handle) {
            address = dlsym(lib.handle, symbol);
            if (!address) failure = std::string("the LibTorch ") + what + " library has no " + symbol;
        } else {
            failure = lib.failure;
        }
    }
    if (!address) raise(PyExc_ImportError, failure);
    return address;
}

}  // namespace zentra::py
