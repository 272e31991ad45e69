#include "zentra/distances/window_scores.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zentra::distances {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Marks, over positions 0 .. size-1, the union of the runs [lo(k), hi(k)] (ends included).
template <class Lo, class Hi>
std::vector<char> cover(const std::vector<std::int64_t> &positions, std::int64_t size, Lo lo, Hi hi) {
    std::vector<std::int64_t> delta(static_cast<std::size_t>(size) + 1, 0);
    for (std::int64_t k : positions) {
        const std::int64_t a = lo(k), b = std::min(hi(k), size - 1);
        if (a > b) continue;
        ++delta[a];
        --delta[b + 1];
    }
    std::vector<char> in(static_cast<std::size_t>(size));
    std::int64_t run = 0;
    for (std::int64_t i = 0; i < size; ++i) in[i] = (run += delta[i]) > 0;
    return in;
}

std::int64_t extent(const LabelPositions &p) {
    std::int64_t m = std::max(p.np, p.ng);
    if (!p.truth.empty()) m = std::max(m, p.truth.back() + 1);
    if (!p.predicted.empty()) m = std::max(m, p.predicted.back() + 1);
    return m;
}

// Every position lies in [0, extent), so a window of extent or more already reaches both ends of
// every run, and every negative window is empty, as one of -1 is.  Clipping to [-1, extent] keeps
// the results of every 64-bit window while the bounds below stay far from the integer limits.
std::int64_t clipped(const LabelPositions &p, std::int64_t w) { return std::clamp<std::int64_t>(w, -1, extent(p)); }

// max(k - w, 0) and min(k + w, last), written so that neither sum can leave 64 bits for a
// position 0 <= k < INT64_MAX, a window w >= -1 and any last.
std::int64_t run_start(std::int64_t k, std::int64_t w) { return w >= k ? 0 : k - w; }
std::int64_t run_end(std::int64_t k, std::int64_t w, std::int64_t last) { return w >= last - k ? last : k + w; }

std::vector<char> truth_backward(const LabelPositions &p, std::int64_t w, std::int64_t size) {
    return cover(p.truth, size, [w](std::int64_t g) { return run_start(g, w); }, [](std::int64_t g) { return g; });
}
std::vector<char> predicted_forward(const LabelPositions &p, std::int64_t w, std::int64_t size) {
    const std::int64_t last = p.np - 1;
    return cover(p.predicted, size, [](std::int64_t k) { return k; },
                 [w, last](std::int64_t k) { return run_end(k, w, last); });
}

// Smallest entry of the ascending `v` in [a, b], or -1.
std::int64_t first_in(const std::vector<std::int64_t> &v, std::int64_t a, std::int64_t b) {
    if (a > b) return -1;
    auto it = std::lower_bound(v.begin(), v.end(), a);
    return it != v.end() && *it <= b ? *it : -1;
}

}  // namespace

double window_accuracy(const LabelPositions &p, std::int64_t w) {
    w = clipped(p, w);
    const std::int64_t size = extent(p);
    const auto g = truth_backward(p, w, size), f = predicted_forward(p, w, size);
    std::int64_t both = 0, any = 0;
    for (std::int64_t i = 0; i < size; ++i) {
        both += g[i] && f[i];
        any += g[i] || f[i];
    }
    return any == 0 ? kNaN : static_cast<double>(both) * 1.0 / static_cast<double>(any);
}

double window_precision(const LabelPositions &p, std::int64_t w) {
    if (p.predicted.empty()) return kNaN;
    w = clipped(p, w);
    const std::int64_t size = extent(p);
    const auto g = truth_backward(p, w, size);
    std::int64_t hits = 0;
    for (std::int64_t k : p.predicted) hits += g[k];
    return static_cast<double>(hits) / static_cast<double>(p.predicted.size());
}

double window_recall(const LabelPositions &p, std::int64_t w) {
    if (p.truth.empty()) return kNaN;
    w = clipped(p, w);
    const std::int64_t size = extent(p);
    const auto f = predicted_forward(p, w, size);
    std::int64_t hits = 0;
    for (std::int64_t g : p.truth) hits += f[g];
    return static_cast<double>(hits) / static_cast<double>(p.truth.size());
}

std::vector<std::int64_t> missed_failures(const LabelPositions &p, std::int64_t w) {
    w = clipped(p, w);
    std::vector<std::int64_t> out;
    for (std::int64_t g : p.truth) {
        const std::int64_t a = run_start(g, w), b = run_end(g, w, p.ng - 1);
        if (first_in(p.predicted, a, b) < 0) out.push_back(g);
    }
    return out;
}

double timing_weight(double x) { return 2.0 * (1.0 / (1.0 + std::exp(-x))) - 1.0; }

std::vector<double> change_point_weights(const LabelPositions &p, std::int64_t w) {
    w = clipped(p, w);
    const auto &P = p.predicted;
    std::vector<char> eliminated(P.size(), 0);
    for (std::int64_t g : p.truth) {
        const std::int64_t a = run_start(g, w);
        if (a > g) continue;
        auto lo = std::lower_bound(P.begin(), P.end(), a);
        auto hi = std::upper_bound(P.begin(), P.end(), g);
        // every collected prediction but the earliest, when there are two or more
        for (auto it = lo + (hi - lo >= 2 ? 1 : (hi - lo)); it < hi; ++it) eliminated[it - P.begin()] = 1;
    }
    std::vector<double> out(P.size());
    for (std::size_t i = 0; i < P.size(); ++i) {
        const std::int64_t k = P[i];
        if (eliminated[i]) {
            out[i] = kNaN;
            continue;
        }
        const std::int64_t fwd = first_in(p.truth, k, run_end(k, w, p.np - 1));
        if (fwd >= 0) {
            out[i] = timing_weight(static_cast<double>(fwd - k));
            continue;
        }
        const std::int64_t bwd = first_in(p.truth, run_start(k, w), k);
        out[i] = bwd >= 0 ? timing_weight(static_cast<double>(bwd - k)) : kNaN;
    }
    return out;
}

}  // namespace zentra::distances
