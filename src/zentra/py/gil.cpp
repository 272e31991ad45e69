#include "zentra/py/gil.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "zentra/parallel/blocking.hpp"

namespace zentra::py {

namespace {

// The head of CPython 3.11's runtime state (`_PyRuntime`, exported by the interpreter): its flags, then
// the thread state of the thread that runs Py_FinalizeEx (null until the end begins).  The build takes
// 3.11 only (CMakeLists.txt); the head is checked against what it must hold at the first module's load.
struct RuntimeHead {
    int initialized_state;
    int preinitializing;
    int preinitialized;
    int core_initialized;
    int initialized;
    std::uintptr_t finalizing;
};

std::atomic<const RuntimeHead *> g_runtime{nullptr};

bool on_main_thread() noexcept { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

// The thread state of the thread that runs the end; a marker that is no thread's when only the
// interpreter's flag can be read; null while the interpreter does not end.
PyThreadState *ending_thread() noexcept {
    if (const RuntimeHead *head = g_runtime.load(std::memory_order_acquire))
        return reinterpret_cast<PyThreadState *>(__atomic_load_n(&head->finalizing, __ATOMIC_ACQUIRE));
    return _Py_IsFinalizing() ? reinterpret_cast<PyThreadState *>(std::uintptr_t{1}) : nullptr;
}

// A thread that the interpreter's end stops: it stays here, every signal blocked (so that the
// process's signals go to the threads that still run), until the process ends.
[[noreturn]] void stay_for_good() noexcept {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) ::pause();
}

// ---------------------------------------------------------------- the tests' hold
std::atomic<int> g_hold_stage{0};
std::atomic<PyThreadState *> g_hold_armer{nullptr};
std::atomic<bool> g_held{false};

void hold_if_asked(int stage, PyThreadState *mine) noexcept {
    if (g_hold_stage.load(std::memory_order_relaxed) != stage) return;
    if (mine == g_hold_armer.load(std::memory_order_acquire)) return;
    int armed = stage;
    if (!g_hold_stage.compare_exchange_strong(armed, 0)) return;
    g_held.store(true, std::memory_order_release);
    const timespec tick{0, 1000000};
    while (!ending_thread()) ::nanosleep(&tick, nullptr);
}

// A take of the GIL that the end may stop: looked at first, and CPython's own end of the thread
// inside the take (a forced unwind, when its pthread_exit is not routed through the hold) goes no
// further than here.
template <class Take>
auto take_unless_ending(PyThreadState *mine, Take take) noexcept {
    hold_if_asked(1, mine);
    if (interpreter_ends_elsewhere(mine)) stay_for_good();
    hold_if_asked(2, mine);
    try {
        return take();
    } catch (abi::__forced_unwind &) {
        stay_for_good();
    }
}

// ---------------------------------------------------------------- the interpreter's pthread_exit
void **g_exit_slot = nullptr;
void *g_exit_before = nullptr;

// What the interpreter's PyThread_exit_thread calls in place of pthread_exit.  It ends a thread only
// from its GIL take, once the end has begun on another thread: that thread stays instead.
[[noreturn]] void thread_end_of_the_interpreter(void *result) {
    if (ending_thread()) stay_for_good();
    ::pthread_exit(result);
}

struct ObjectOf {
    std::uintptr_t address;
    const dl_phdr_info *found = nullptr;
    dl_phdr_info copy{};
};
ObjectOf g_exit_object{0};

int find_object(dl_phdr_info *info, std::size_t, void *data) {
    auto *want = static_cast<ObjectOf *>(data);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        const std::uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
        if (want->address >= begin && want->address < begin + ph.p_memsz) {
            want->copy = *info;
            want->found = &want->copy;
            return 1;
        }
    }
    return 0;
}

// The slot of `symbol` among the object's PLT and GOT relocations, or nullptr.
void **relocation_slot(const dl_phdr_info &object, const char *symbol) {
    const ElfW(Dyn) *dynamic = nullptr;
    for (int i = 0; i < object.dlpi_phnum; ++i)
        if (object.dlpi_phdr[i].p_type == PT_DYNAMIC)
            dynamic = reinterpret_cast<const ElfW(Dyn) *>(object.dlpi_addr + object.dlpi_phdr[i].p_vaddr);
    if (!dynamic) return nullptr;
    // the loader relocates some of these entries in place and leaves others as linked
    const auto at = [&](ElfW(Addr) value) {
        return value < object.dlpi_addr ? value + object.dlpi_addr : value;
    };
    const ElfW(Sym) *symbols = nullptr;
    const char *names = nullptr;
    const ElfW(Rela) *tables[2] = {nullptr, nullptr};
    std::size_t sizes[2] = {0, 0};
    bool rela_plt = true;
    for (const ElfW(Dyn) *d = dynamic; d->d_tag != DT_NULL; ++d) {
        switch (d->d_tag) {
        case DT_SYMTAB: symbols = reinterpret_cast<const ElfW(Sym) *>(at(d->d_un.d_ptr)); break;
        case DT_STRTAB: names = reinterpret_cast<const char *>(at(d->d_un.d_ptr)); break;
        case DT_JMPREL: tables[0] = reinterpret_cast<const ElfW(Rela) *>(at(d->d_un.d_ptr)); break;
        case DT_PLTRELSZ: sizes[0] = d->d_un.d_val; break;
        case DT_PLTREL: rela_plt = d->d_un.d_val == DT_RELA; break;
        case DT_RELA: tables[1] = reinterpret_cast<const ElfW(Rela) *>(at(d->d_un.d_ptr)); break;
        case DT_RELASZ: sizes[1] = d->d_un.d_val; break;
        default: break;
        }
    }
    if (!symbols || !names || !rela_plt) return nullptr;
    for (int t = 0; t < 2; ++t) {
        if (!tables[t]) continue;
        for (std::size_t k = 0; k < sizes[t] / sizeof(ElfW(Rela)); ++k) {
            const ElfW(Rela) &r = tables[t][k];
            const auto type = ELF64_R_TYPE(r.r_info);
            if (type != R_X86_64_JUMP_SLOT && type != R_X86_64_GLOB_DAT) continue;
            const ElfW(Sym) &s = symbols[ELF64_R_SYM(r.r_info)];
            if (std::strcmp(names + s.st_name, symbol) == 0)
                return reinterpret_cast<void **>(object.dlpi_addr + r.r_offset);
        }
    }
    return nullptr;
}

// Writes `value` into the slot, making its page writable for the write when the loader made it
// read-only after relocation.  False when it cannot.
bool write_slot(const dl_phdr_info &object, void **slot, void *value) {
    bool read_only = false;
    for (int i = 0; i < object.dlpi_phnum; ++i) {
        const ElfW(Phdr) &ph = object.dlpi_phdr[i];
        if (ph.p_type != PT_GNU_RELRO) continue;
        const std::uintptr_t begin = object.dlpi_addr + ph.p_vaddr;
        const auto address = reinterpret_cast<std::uintptr_t>(slot);
        read_only = read_only || (address >= begin && address < begin + ph.p_memsz);
    }
    const auto page_size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    void *page = reinterpret_cast<void *>(reinterpret_cast<std::uintptr_t>(slot) & ~(page_size - 1));
    if (read_only && ::mprotect(page, page_size, PROT_READ | PROT_WRITE) != 0) return false;
    __atomic_store_n(slot, value, __ATOMIC_RELEASE);
    if (read_only) ::mprotect(page, page_size, PROT_READ);
    return true;
}

}  // namespace

bool interpreter_ends_elsewhere(PyThreadState *mine) noexcept {
    PyThreadState *ending = ending_thread();
    if (!ending) return false;
    if (!g_runtime.load(std::memory_order_acquire)) return !on_main_thread();
    return ending != mine;
}

bool interpreter_ends_here() noexcept {
    PyThreadState *ending = ending_thread();
    if (!ending) return false;
    if (!g_runtime.load(std::memory_order_acquire)) return on_main_thread();
    return ending == PyGILState_GetThisThreadState();
}

PyThreadState *let_go_of_gil() noexcept { return PyEval_SaveThread(); }

void take_back_gil(PyThreadState *state) noexcept {
    if (!state) return;
    take_unless_ending(state, [state] { PyEval_RestoreThread(state); });
}

PyGILState_STATE ensure_gil() noexcept {
    PyThreadState *mine = PyGILState_GetThisThreadState();
    // held already on this thread: nothing is taken
    if (mine && mine == _PyThreadState_UncheckedGet()) return PyGILState_Ensure();
    return take_unless_ending(mine, [] { return PyGILState_Ensure(); });
}

void release_gil(PyGILState_STATE state) noexcept { PyGILState_Release(state); }

WithoutGil::WithoutGil() noexcept : state_(let_go_of_gil()) {}

WithoutGil::~WithoutGil() { take_back_gil(state_); }

WithGil::WithGil() noexcept : state_(ensure_gil()) {}

WithGil::~WithGil() { release_gil(state_); }

namespace detail {

void install_thread_end_hold() {
    static std::atomic<bool> done{false};
    if (done.exchange(true)) return;
    // the loader's lock (dlsym, the walk of the loaded objects) is waited for without the GIL
    const ::zentra::parallel::Blocking outside;
    // the runtime's record of the ending thread, where the head holds what it must now
    if (const auto *head = static_cast<const RuntimeHead *>(::dlsym(RTLD_DEFAULT, "_PyRuntime"))) {
        if (head->initialized_state == 1 && head->preinitializing == 0 && head->preinitialized == 1 &&
            head->core_initialized == 1 && head->initialized == 1 && head->finalizing == 0 && !_Py_IsFinalizing())
            g_runtime.store(head, std::memory_order_release);
    }
    if (!g_runtime.load()) return;  // the forced unwind's catch in the take is all there is
    // the interpreter's own pthread_exit: the slot in the object (the program or libpython) that
    // holds its GIL take
    ObjectOf object{reinterpret_cast<std::uintptr_t>(&PyEval_RestoreThread)};
    ::dl_iterate_phdr(&find_object, &object);
    if (!object.found) return;
    void **slot = relocation_slot(*object.found, "pthread_exit");
    if (!slot) return;
    void *before = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (write_slot(*object.found, slot, reinterpret_cast<void *>(&thread_end_of_the_interpreter))) {
        g_exit_object = object;
        g_exit_object.found = &g_exit_object.copy;
        g_exit_slot = slot;
        g_exit_before = before;
    }
}

bool route_thread_end(bool through_hold) {
    if (!g_exit_slot) return false;
    return write_slot(*g_exit_object.found, g_exit_slot,
                      through_hold ? reinterpret_cast<void *>(&thread_end_of_the_interpreter) : g_exit_before);
}

void hold_next_take_back(int stage) {
    g_held.store(false);
    g_hold_armer.store(PyGILState_GetThisThreadState());
    g_hold_stage.store(stage);
}

bool take_back_held() { return g_held.load(std::memory_order_acquire); }

}  // namespace detail

}  // namespace zentra::py
