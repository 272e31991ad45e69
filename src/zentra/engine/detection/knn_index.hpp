// The neighbour search and the score order statistics behind the windowed KNN
// detector.
//
//   KBest          the k smallest squared distances offered (a bounded max-heap)
//   KdTree         a static k-d tree over points tagged with a position; a search
//                  considers only the points whose position lies in [lo, hi], so the
//                  points evicted since the last build are masked out
//   OrderStatistic a multiset of (score, position) keys with rank selection
//                  (a treap with priorities hashed from the position: deterministic)
//
// Distances are summed coordinate by coordinate in order, (q_0 - x_0)^2 first, so the
// tree and a brute-force scan give the same bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zentra::engine {

// Squared Euclidean distance of two points of `dim` coordinates, summed in order.
inline double squared_distance(const double *a, const double *b, std::size_t dim) {
    double s = 0.0;
    for (std::size_t d = 0; d < dim; ++d) {
        const double diff = a[d] - b[d];
        s += diff * diff;
    }
    return s;
}

class KBest {
public:
    void start(std::size_t k);
    void offer(double d2);
    // The k-th smallest so far (infinity while fewer than k were offered).
    double worst() const;
    std::size_t size() const { return heap_.size(); }
    // Mean of the square roots of the kept distances, smallest first (NaN when none).
    double mean_distance();

private:
    std::size_t k_ = 1;
    std::vector<double> heap_;
};

// The points are windows of a series: point p has the coordinates
// series[p - offset .. p - offset + dim), read from the series at each use (the tree
// holds positions only).
class KdTree {
public:
    struct Series {
        const double *data;
        std::int64_t offset;
        const double *at(std::int64_t p) const { return data + (p - offset); }
    };
    // Builds over the points at `positions` (n of them, spanning less than 2^32).
    void build(const Series &s, const std::int64_t *positions, std::size_t n, std::size_t dim);
    void clear();
    std::size_t size() const { return pos_.size(); }
    // Offers the squared distances from q of the points with lo <= position <= hi
    // (the others are never read: their coordinates may be gone).
    void search(const Series &s, const double *q, std::int64_t lo, std::int64_t hi, KBest &best) const;

private:
    struct Node {
        double split;
        std::int32_t begin, end;  // points of a leaf
        std::int32_t left, right;  // children (-1 for a leaf)
        std::int32_t dim;
    };
    std::int32_t make(const Series &s, std::int32_t b, std::int32_t e, std::size_t depth, bool in_main);
    std::int32_t split_into(const Series &s, std::int32_t b, std::int32_t e, std::size_t d, double split,
                            bool or_equal, bool from_main);
    void visit(const Series &s, std::int32_t node, const double *q, std::int64_t lo, std::int64_t hi,
               KBest &best) const;

    std::size_t dim_ = 0;
    std::vector<Node> nodes_;
    std::int64_t base_ = 0;           // smallest position
    std::vector<std::uint32_t> pos_;  // positions - base_ in tree order
    std::vector<std::uint32_t> tmp_;  // build scratch
};

class OrderStatistic {
public:
    void insert(double score, std::int64_t pos);
    // Removes one key equal to (score, pos); false when absent.
    bool erase(double score, std::int64_t pos);
    // The r-th smallest score (0-based; r < size()).
    double select(std::size_t r) const;
    std::size_t size() const { return root_ < 0 ? 0 : nodes_[root_].size; }
    void clear();
    // The q-quantile with linear interpolation between order statistics (numpy's
    // default): position q (n - 1), interpolated as a + (b - a) g below g = 0.5 and
    // b - (b - a)(1 - g) from there.  NaN when empty.
    double quantile(double q) const;

private:
    struct Node {
        double score;
        std::int64_t pos;
        std::uint64_t prio;
        std::int32_t left = -1, right = -1;
        std::uint32_t size = 1;
    };
    bool less(double s1, std::int64_t p1, double s2, std::int64_t p2) const {
        return s1 < s2 || (s1 == s2 && p1 < p2);
    }
    void pull(std::int32_t n);
    // Splits t into keys < (score, pos) and the rest.
    void split(std::int32_t t, double score, std::int64_t pos, std::int32_t &l, std::int32_t &r);
    std::int32_t merge(std::int32_t l, std::int32_t r);

    std::vector<Node> nodes_;
    std::vector<std::int32_t> free_;
    std::int32_t root_ = -1;
};

}  // namespace zentra::engine
