/*
 * Provides the three structures a nearest-neighbour score needs: a bounded heap of the best
 * distances, a k-d tree that offers candidates to it, and a treap that ranks past scores. The tree
 * keeps positions only and reads coordinates through the series given to each call, so those of
 * the positions searched must still be there. Tree and treap nodes live in vectors and refer to
 * each other by index, with -1 for no child, so growth of a vector does not break the links.
 */
#include "zentra/engine/detection/knn_index.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "zentra/engine/core/error.hpp"

namespace zentra::engine {

namespace {
constexpr std::int32_t kLeafSize = 16;

// Each step can be undone modulo 2^64, so different positions always get different priorities, and
// the same position gets the same one on every run.
std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}
}  // namespace

// ---- KBest

void KBest::start(std::size_t k) {
    k_ = std::max<std::size_t>(1, k);
    heap_.clear();
    if (heap_.capacity() < k_) heap_.reserve(k_);
}

void KBest::offer(double d2) {
    if (heap_.size() < k_) {
        heap_.push_back(d2);
        // A max-heap, so front() is the worst distance kept and the one to replace. With k = 2,
        // offering 9, 4 and 1 keeps 4 and 1, and mean_distance gives (1 + 2) / 2 = 1.5. Once the
        // heap is full, a tie with the worst changes nothing.
        std::push_heap(heap_.begin(), heap_.end());
    } else if (d2 < heap_.front()) {
        std::pop_heap(heap_.begin(), heap_.end());
        heap_.back() = d2;
        std::push_heap(heap_.begin(), heap_.end());
    }
}

double KBest::worst() const {
    return heap_.size() < k_ ? std::numeric_limits<double>::infinity() : heap_.front();
}

double KBest::mean_distance() {
    if (heap_.empty()) return std::numeric_limits<double>::quiet_NaN();
    // Adding in ascending order makes the rounding independent of the order of the offers. Sorting
    // also ends the max-heap layout, so start must be called before the next offer.
    std::sort_heap(heap_.begin(), heap_.end());
    double s = 0.0;
    for (double d2 : heap_) s += std::sqrt(d2);
    return s / static_cast<double>(heap_.size());
}

// ---- KdTree

void KdTree::clear() {
    nodes_.clear();
    pos_.clear();
}

void KdTree::build(const Series &s, const std::int64_t *positions, std::size_t n, std::size_t dim) {
    dim_ = dim;
    base_ = n > 0 ? *std::min_element(positions, positions + n) : 0;
    // Positions are stored as 32-bit distances from the smallest one, so a wider span cannot be
    // represented.
    if (n > 0 && *std::max_element(positions, positions + n) - base_ > std::numeric_limits<std::uint32_t>::max())
        throw EngineError("the neighbour index spans too many grid positions");
    pos_.resize(n);
    for (std::size_t i = 0; i < n; ++i) pos_[i] = static_cast<std::uint32_t>(positions[i] - base_);
    tmp_.resize(n);
    nodes_.clear();
    if (n > 0) make(s, 0, static_cast<std::int32_t>(n), 0, true);
}

// Each level moves the points of a node from one buffer into the other, those going
// left to the front and the others to the back, without branches on the coordinates;
// a leaf's points end up in pos_.
std::int32_t KdTree::split_into(const Series &s, std::int32_t b, std::int32_t e, std::size_t d, double split,
                                bool or_equal, bool from_main) {
    const std::uint32_t *src = from_main ? pos_.data() : tmp_.data();
    std::uint32_t *dst = from_main ? tmp_.data() : pos_.data();
    // Shifted so that base[p] is coordinate d of the point at position base_ + p.
    const double *base = s.data + d + (base_ - s.offset);
    std::int64_t l = b, r = e - 1;
    // The side as arithmetic, so that the compiler emits no branch for it.
    auto run = [&](auto goes_left) {
        for (std::int32_t i = b; i < e; ++i) {
            const std::uint32_t p = src[i];
            const std::int64_t left = goes_left(base[p]) ? 1 : 0;
            // l is the next free slot at the front and r the one at the back. Coordinates 5, 1, 7,
            // 2 with split 5 land as 1, 2, 7, 5 and l ends at 2, the start of the right side. src
            // is only read, so make can repeat the pass with the other comparison.
            dst[r + (l - r) * left] = p;
            l += left;
            r -= 1 - left;
        }
    };
    if (or_equal)
        run([split](double x) { return x <= split; });
    else
        run([split](double x) { return x < split; });
    return static_cast<std::int32_t>(l);
}

// Splits at a sampled median: points with coordinate < split go left, the others
// right (<= split left when that leaves the left side empty); a range of equal
// coordinates is split in the middle.  Left coordinates <= split <= right ones.
std::int32_t KdTree::make(const Series &s, std::int32_t b, std::int32_t e, std::size_t depth, bool in_main) {
    const auto id = static_cast<std::int32_t>(nodes_.size());
    nodes_.push_back(Node{0.0, b, e, -1, -1, 0});
    if (e - b <= kLeafSize) {
        // Buffers swap roles at each level, so a leaf reached with its points in tmp_ copies them
        // back; searches read pos_ alone.
        if (!in_main) std::copy(tmp_.begin() + b, tmp_.begin() + e, pos_.begin() + b);
        return id;
    }
    const std::size_t d = depth % dim_;
    const std::uint32_t *cur = in_main ? pos_.data() : tmp_.data();
    double sample[9];
    // A node that gets here has at least 17 points, so step is at least 1 and the nine samples are
    // different points. With 100 points step is 11 and the last sample is at b + 88.
    const std::int32_t step = (e - b) / 9;
    for (int k = 0; k < 9; ++k) sample[k] = s.at(base_ + cur[b + k * step])[d];
    std::nth_element(sample, sample + 4, sample + 9);
    const double split = sample[4];
    std::int32_t mid = split_into(s, b, e, d, split, false, in_main);
    // An empty left side means split is the smallest coordinate; sending its equals left still
    // divides the range unless all are equal.
    if (mid == b) mid = split_into(s, b, e, d, split, true, in_main);
    // Halving keeps both children non-empty, so the recursion ends. The last pass has already
    // moved every point to the other buffer, where the children look.
    if (mid == b || mid == e) mid = b + (e - b) / 2;  // every coordinate equals split
    const std::int32_t left = make(s, b, mid, depth + 1, !in_main);
    const std::int32_t right = make(s, mid, e, depth + 1, !in_main);
    // Looked up only now, because the recursive calls append to nodes_ and may move it.
    Node &node = nodes_[static_cast<std::size_t>(id)];
    node.split = split;
    node.left = left;
    node.right = right;
    node.dim = static_cast<std::int32_t>(d);
    return id;
}

void KdTree::search(const Series &s, const double *q, std::int64_t lo, std::int64_t hi, KBest &best) const {
    if (!nodes_.empty()) visit(s, 0, q, lo, hi, best);
}

void KdTree::visit(const Series &s, std::int32_t id, const double *q, std::int64_t lo, std::int64_t hi,
                   KBest &best) const {
    const Node &node = nodes_[static_cast<std::size_t>(id)];
    if (node.left < 0) {
        for (std::int32_t i = node.begin; i < node.end; ++i) {
            const std::int64_t at = base_ + pos_[static_cast<std::size_t>(i)];
            // Tested before the coordinates are read, since those of evicted positions may already
            // have been dropped.
            if (at < lo || at > hi) continue;
            best.offer(squared_distance(q, s.at(at), dim_));
        }
        return;
    }
    // Left points have coordinate <= split, right points >= split.
    const double diff = q[node.dim] - node.split;
    const std::int32_t near = diff < 0.0 ? node.left : node.right;
    const std::int32_t far = diff < 0.0 ? node.right : node.left;
    visit(s, near, q, lo, hi, best);
    // Points across the split are at least |diff| away. For q 3 and split 5 the far side is
    // skipped once the worst kept distance is 4 or less, as offer would not take a tie. Visiting
    // the near side first lowers that limit early; with fewer than k kept it is infinite.
    if (diff * diff < best.worst()) visit(s, far, q, lo, hi, best);
}

// ---- OrderStatistic

void OrderStatistic::clear() {
    nodes_.clear();
    free_.clear();
    root_ = -1;
}

void OrderStatistic::pull(std::int32_t n) {
    Node &x = nodes_[static_cast<std::size_t>(n)];
    x.size = 1 + (x.left >= 0 ? nodes_[static_cast<std::size_t>(x.left)].size : 0) +
             (x.right >= 0 ? nodes_[static_cast<std::size_t>(x.right)].size : 0);
}

void OrderStatistic::split(std::int32_t t, double score, std::int64_t pos, std::int32_t &l, std::int32_t &r) {
    if (t < 0) {
        l = r = -1;
        return;
    }
    Node &x = nodes_[static_cast<std::size_t>(t)];
    // The root and its left subtree go to one side whole; only the other child is cut further, and
    // the matching part is hung back in its place.
    if (less(x.score, x.pos, score, pos)) {
        std::int32_t a, b;
        split(x.right, score, pos, a, b);
        nodes_[static_cast<std::size_t>(t)].right = a;
        pull(t);
        l = t;
        r = b;
    } else {
        std::int32_t a, b;
        split(x.left, score, pos, a, b);
        nodes_[static_cast<std::size_t>(t)].left = b;
        pull(t);
        l = a;
        r = t;
    }
}

// Needs every key of l to come before those of r. The root with the higher priority stays on top,
// which keeps the tree's shape independent of the insertion order.
std::int32_t OrderStatistic::merge(std::int32_t l, std::int32_t r) {
    if (l < 0) return r;
    if (r < 0) return l;
    if (nodes_[static_cast<std::size_t>(l)].prio > nodes_[static_cast<std::size_t>(r)].prio) {
        const std::int32_t m = merge(nodes_[static_cast<std::size_t>(l)].right, r);
        nodes_[static_cast<std::size_t>(l)].right = m;
        pull(l);
        return l;
    }
    const std::int32_t m = merge(l, nodes_[static_cast<std::size_t>(r)].left);
    nodes_[static_cast<std::size_t>(r)].left = m;
    pull(r);
    return r;
}

void OrderStatistic::insert(double score, std::int64_t pos) {
    std::int32_t id;
    Node node;
    node.score = score;
    node.pos = pos;
    node.prio = mix(static_cast<std::uint64_t>(pos));
    if (!free_.empty()) {
        id = free_.back();
        free_.pop_back();
        // Overwriting the whole node also resets the children and size left by the erased key.
        nodes_[static_cast<std::size_t>(id)] = node;
    } else {
        id = static_cast<std::int32_t>(nodes_.size());
        nodes_.push_back(node);
    }
    std::int32_t l, r;
    split(root_, score, pos, l, r);
    root_ = merge(merge(l, id), r);
}

bool OrderStatistic::erase(double score, std::int64_t pos) {
    // Walk down to the key, remembering the link that points at it.
    std::int32_t *link = &root_;
    while (*link >= 0) {
        Node &x = nodes_[static_cast<std::size_t>(*link)];
        if (x.score == score && x.pos == pos) break;
        link = less(score, pos, x.score, x.pos) ? &x.left : &x.right;
    }
    // Nothing has been modified yet, so a missing key leaves the tree and its sizes as they were.
    // link stays valid through the later merge, which adds no nodes.
    if (*link < 0) return false;
    const std::int32_t id = *link;
    // Sizes on the path shrink by one.
    for (std::int32_t t = root_; t != id;) {
        Node &x = nodes_[static_cast<std::size_t>(t)];
        --x.size;
        t = less(score, pos, x.score, x.pos) ? x.left : x.right;
    }
    const Node &x = nodes_[static_cast<std::size_t>(id)];
    *link = merge(x.left, x.right);
    free_.push_back(id);
    return true;
}

double OrderStatistic::select(std::size_t r) const {
    std::int32_t t = root_;
    while (t >= 0) {
        const Node &x = nodes_[static_cast<std::size_t>(t)];
        const std::size_t left = x.left >= 0 ? nodes_[static_cast<std::size_t>(x.left)].size : 0;
        if (r < left) {
            t = x.left;
        } else if (r == left) {
            return x.score;
        } else {
            // Skips the left subtree and this node: with 3 keys on the left, rank 5 here becomes
            // rank 1 on the right.
            r -= left + 1;
            t = x.right;
        }
    }
    return std::numeric_limits<double>::quiet_NaN();
}

double OrderStatistic::quantile(double q) const {
    const std::size_t n = size();
    if (n == 0) return std::numeric_limits<double>::quiet_NaN();
    const double virt = static_cast<double>(n - 1) * q;
    // Handles the top end apart, because select(i + 1) below needs a next score.
    if (virt >= static_cast<double>(n - 1)) return select(n - 1);
    if (virt < 0.0) return select(0);
    const double prev = std::floor(virt);
    const auto i = static_cast<std::size_t>(prev);
    const double g = virt - prev;
    const double a = select(i), b = select(i + 1);
    const double diff = b - a;
    // For scores 1, 2, 4, 8 and q = 0.95, virt is 2.85, so a = 4, b = 8, g = 0.85 and the result
    // is 8 - 4 * 0.15 = 7.4.
    return g >= 0.5 ? b - diff * (1.0 - g) : a + diff * g;
}

}  // namespace zentra::engine
