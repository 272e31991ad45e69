// A value kept for the process and made on its first use, with the GIL held, by a maker that may let
// the GIL go (an import, any Python code: the interpreter hands the GIL to other threads as it runs).
//
//   const Settings &settings() {
//       static constinit zp::MadeOnce<Settings> made;
//       return made.get([] { return read_settings_from_python(); });
//   }
//
// Such a value is never the initialiser of a C++ static (a function-local static, std::call_once): a
// second thread that reached the static while the first was making it would wait in the static's
// guard with the GIL held, and the first would never take the GIL back.  A MadeOnce is
// constant-initialised (no guard), so two threads' first uses may both make the value; the first one
// stored is kept and handed to both, and the other is dropped.
#pragma once

#include <atomic>
#include <memory>

namespace zentra::py {

template <class T>
class MadeOnce {
public:
    constexpr MadeOnce() noexcept = default;
    MadeOnce(const MadeOnce &) = delete;
    MadeOnce &operator=(const MadeOnce &) = delete;

    // The value; `make()` (returning a T) builds it while none is stored.
    template <class Make>
    const T &get(Make &&make) {
        if (const T *kept = value_.load(std::memory_order_acquire)) return *kept;
        return keep(std::make_unique<const T>(make()));
    }

    // The value; while none is stored, a T made in place (default-constructed where it stays, for a
    // value that refers to itself) and handed to `fill(T &)`.
    template <class Fill>
    const T &filled(Fill &&fill) {
        if (const T *kept = value_.load(std::memory_order_acquire)) return *kept;
        auto made = std::make_unique<T>();
        fill(*made);
        return keep(std::unique_ptr<const T>(made.release()));
    }

private:
    const T &keep(std::unique_ptr<const T> made) {
        const T *expected = nullptr;
        if (value_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) return *made.release();
        return *expected;  // made meanwhile by another thread
    }

    std::atomic<const T *> value_{nullptr};  // never released: it lives for the process
};

}  // namespace zentra::py
