/*
 * Lays several series out as a matrix of pages and measures, through singular value
 * decompositions, how far later columns depart from the leading training columns. One route
 * compares the top r singular values of sliding windows, the other the length of columns projected
 * on the left singular vectors past r. The functions share no state: bases and ranks are passed in
 * by the caller.
 */
#include "zentra/changepoint/mssa.hpp"

#include <algorithm>
#include <cmath>

#include "zentra/parallel/interrupt.hpp"

namespace zentra::changepoint {

// Pages of the same time span sit side by side: with 2 series and 10 rows, column 3 is page 1 of
// series 1, read from start + 10 to start + 19. The table must reach start + pages * rows.
Matrix page_matrix(const Table &ts, std::size_t start, std::size_t rows, std::size_t pages) {
    Matrix m(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(pages * ts.series));
    for (std::size_t j = 0; j < pages; ++j)
        for (std::size_t s = 0; s < ts.series; ++s)
            for (std::size_t p = 0; p < rows; ++p)
                m(static_cast<Eigen::Index>(p), static_cast<Eigen::Index>(j * ts.series + s)) =
                    ts.at(start + j * rows + p, s);
    return m;
}

Thin thin_svd(const Eigen::Ref<const Matrix> &m, bool vectors) {
    // An empty matrix passes this check and gets factors with k = 0 below.
    if (!m.allFinite()) throw NotConverged();
    Thin out;
    if (m.size() == 0) {
        const auto k = std::min(m.rows(), m.cols());
        out.U = Matrix::Zero(m.rows(), k);
        out.S = Vector::Zero(k);
        out.V = Matrix::Zero(m.cols(), k);
        return out;
    }
    const unsigned opts = vectors ? (Eigen::ComputeThinU | Eigen::ComputeThinV) : 0u;
    Eigen::JacobiSVD<Matrix> svd(m, opts);
    out.S = svd.singularValues();
    if (vectors) {
        out.U = svd.matrixU();
        out.V = svd.matrixV();
    }
    return out;
}

Vector singular_values(const Eigen::Ref<const Matrix> &m) { return thin_svd(m, false).S; }

Vector head(const Vector &v, std::size_t r) { return v.head(std::min<Eigen::Index>(v.size(), static_cast<Eigen::Index>(r))); }

// U is thin, so only its own columns count: 4 columns and r = 2 leave columns 2 and 3. When r
// reaches the column count the result has no columns.
Matrix tail_columns(const Matrix &U, std::size_t r) {
    const Eigen::Index from = std::min<Eigen::Index>(U.cols(), static_cast<Eigen::Index>(r));
    return U.rightCols(U.cols() - from);
}

namespace {

// Tests the configured width, before the callers clamp it to the matrix, so a narrower matrix
// still passes and head or tail_columns limits r.
void check_width(std::size_t r, const ShiftRules &rules) {
    if (rules.train_cols < r) throw RankTooLarge(rules.rank_error);
}

// numpy's max: NaN when any value is NaN; an empty sequence has no maximum.
double numpy_max(const std::vector<double> &v) {
    if (v.empty()) throw std::length_error("zero-size array to reduction operation maximum which has no identity");
    double top = v.front();
    for (double x : v) {
        // std::max(top, x) would keep top when x is NaN, hence the explicit test.
        if (std::isnan(x)) return x;
        top = std::max(top, x);
    }
    return top;
}

}  // namespace

double singular_shift(const Matrix &m, std::size_t r, const ShiftRules &rules) {
    check_width(r, rules);
    // a training part wider than the matrix is the whole matrix, as a slice of it would be
    const std::size_t n = static_cast<std::size_t>(m.cols()), cols = std::min(rules.train_cols, n);
    const Vector base = head(singular_values(m.leftCols(static_cast<Eigen::Index>(cols))), r);
    std::vector<double> score;
    // Each window is the cols columns before t: with n = 10, cols = 4 and a step of 3, columns
    // 0..3 and 3..6. No window fits when cols == n, and numpy_max then throws. The step must be
    // positive for the loop to end.
    for (std::size_t t = cols; t < n; t += rules.window_step) {
        parallel::check_interrupt();  // a singular value decomposition per test window
        const Vector test =
            head(singular_values(m.middleCols(static_cast<Eigen::Index>(t - cols), static_cast<Eigen::Index>(cols))), r);
        score.push_back((test - base).norm());
    }
    return numpy_max(score) + rules.pad;
}

std::pair<double, double> distance_shift(const Matrix &m, std::size_t r, std::size_t rows, const ShiftRules &rules) {
    check_width(r, rules);
    const std::size_t n = static_cast<std::size_t>(m.cols()), cols = std::min(rules.train_cols, n);
    const Thin base = thin_svd(m.leftCols(static_cast<Eigen::Index>(cols)), true);
    const Matrix perp = tail_columns(base.U, r);
    const Matrix proj = perp.transpose() * m.rightCols(static_cast<Eigen::Index>(n - cols));
    std::vector<double> norms(static_cast<std::size_t>(proj.cols()));
    for (Eigen::Index j = 0; j < proj.cols(); ++j) norms[static_cast<std::size_t>(j)] = proj.col(j).norm();
    // Sums the norms of neighbouring columns, group at a time: 1, 2, 3, 4 with a group of 2 become
    // 3 and 7.
    if (rules.group > 1) {
        if (norms.size() % rules.group != 0)
            throw std::invalid_argument("cannot reshape array of size " + std::to_string(norms.size()) +
                                        " into shape (" + std::to_string(rules.group) + ")");
        std::vector<double> sums;
        for (std::size_t i = 0; i < norms.size(); i += rules.group) {
            double s = 0.0;
            for (std::size_t g = 0; g < rules.group; ++g) s += norms[i + g];
            sums.push_back(s);
        }
        norms.swap(sums);
    }
    const double top = numpy_max(norms);
    // Squared after summing, the same form as distance_statistic, so the two are on one scale when
    // its block holds one group of columns.
    const double eps = top * top;
    const Thin whole = thin_svd(m, true);
    const Eigen::Index k = whole.S.size(), from = std::min<Eigen::Index>(k, static_cast<Eigen::Index>(r));
    // What the first r singular triples of the whole matrix leave over; it stays zero when r
    // covers them all.
    Matrix noise = Matrix::Zero(m.rows(), m.cols());
    if (from < k)
        noise = whole.U.rightCols(k - from) * whole.S.tail(k - from).asDiagonal() * whole.V.rightCols(k - from).transpose();
    const double count = static_cast<double>(noise.size());
    const double mean = noise.mean();
    const double variance = (noise.array() - mean).square().sum() * (1.0 / (count - 1.0));
    // Both counts become double before the subtraction, so r above rows gives a negative factor
    // and not an unsigned wrap.
    return {eps + (static_cast<double>(rows) - static_cast<double>(r)) * variance, eps + rules.pad};
}

double distance_statistic(const Matrix &perp, const Eigen::Ref<const Matrix> &block) {
    double total = 0.0;
    if (perp.cols() > 0) {
        const Matrix proj = perp.transpose() * block;
        for (Eigen::Index j = 0; j < proj.cols(); ++j) total += proj.col(j).norm();
    }
    // The sum is squared, not the single norms: 3 and 4 give 49, not 25.
    return total * total;
}

std::size_t energy_rank(const Matrix &m, double fraction) {
    const Vector S = singular_values(m);
    if (S.size() == 0) return 0;
    // At most half the columns, but never below 1.
    const std::size_t cap = std::max<std::size_t>(1, std::min<std::size_t>(static_cast<std::size_t>(S.size()),
                                                                            static_cast<std::size_t>(m.cols()) / 2));
    const double total = S.squaredNorm();
    if (!(total > 0.0)) return 1;
    double acc = 0.0;
    for (Eigen::Index i = 0; i < S.size(); ++i) {
        acc += S[i] * S[i];
        // Singular values come in decreasing order, so this finds the smallest sufficient rank: 3,
        // 2, 1 with fraction 0.9 give 9/14, then 13/14, hence rank 2 if the cap allows it.
        if (acc / total >= fraction) return std::min<std::size_t>(cap, static_cast<std::size_t>(i) + 1);
    }
    return cap;
}

}  // namespace zentra::changepoint
