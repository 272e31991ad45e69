#include "zentra/parallel/blocking.hpp"

#include <atomic>

namespace zentra::parallel {

namespace {

struct Hooks {
    BlockingBegin begin;
    BlockingEnd end;
};

std::atomic<const Hooks *> g_hooks{nullptr};

}  // namespace

void set_blocking_hooks(BlockingBegin begin, BlockingEnd end) {
    // installed once or twice per process: the pairs are kept for good, so a scope open in
    // another thread never reads a freed pair
    const Hooks *pair = (begin && end) ? new Hooks{begin, end} : nullptr;
    g_hooks.store(pair, std::memory_order_release);
}

Blocking::Blocking() {
    const Hooks *hooks = g_hooks.load(std::memory_order_acquire);
    if (!hooks) return;
    token_ = hooks->begin();
    if (token_) end_ = hooks->end;
}

Blocking::~Blocking() {
    if (end_) end_(token_);
}

}  // namespace zentra::parallel
