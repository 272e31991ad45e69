/*
 * Searches a box for the minimum of a function without derivatives, moving a simplex of d + 1
 * points. The start point and its d neighbours are evaluated first; each round then sorts the
 * vertices and replaces the worst one, or shrinks all of them towards the best. Every stage checks
 * the evaluation budget before it spends, so the count stays within the limit once the start has
 * been evaluated. The rounds depend on the simplex being sorted, which is why each ends with
 * order().
 */
#include "zentra/engine/core/optimize.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "zentra/engine/core/stats.hpp"

namespace zentra::engine {

namespace {

struct Vertex {
    std::vector<double> x;
    double value;
};

}  // namespace

BoxMinimum nelder_mead_box(const std::function<double(const std::vector<double> &)> &f, std::vector<double> x0,
                           const std::vector<double> &lo, const std::vector<double> &hi,
                           std::size_t max_evaluations, std::optional<double> f0, double step, double x_tol,
                           double f_tol) {
    const std::size_t d = x0.size();
    if (lo.size() != d || hi.size() != d) throw std::invalid_argument("nelder_mead_box: bounds of another size");
    // Written as a negated <= so that NaN bounds are refused too; lo equal to hi is allowed and
    // pins that coordinate.
    for (std::size_t i = 0; i < d; ++i)
        if (!(lo[i] <= hi[i])) throw std::invalid_argument("nelder_mead_box: empty box");

    BoxMinimum result;
    auto clamp = [&](std::vector<double> &x) {
        for (std::size_t i = 0; i < d; ++i) x[i] = std::clamp(x[i], lo[i], hi[i]);
    };
    // Mapping NaN and both infinities to +inf keeps the comparison used for sorting a valid
    // ordering, and stops a -inf from winning the search.
    auto value_of = [&](const std::vector<double> &x) {
        const double v = f(x);
        return std::isfinite(v) ? v : kInf;
    };
    auto values_of = [&](const std::vector<std::vector<double>> &points) {
        std::vector<double> v;
        for (const auto &p : points) v.push_back(value_of(p));
        return v;
    };
    clamp(x0);
    double v0;
    if (f0) {
        v0 = std::isfinite(*f0) ? *f0 : kInf;
    } else {
        v0 = value_of(x0);
        ++result.evaluations;
    }
    result.x = x0;
    result.value = v0;
    // The initial simplex needs d more evaluations. If they do not fit, the clamped start is the
    // answer; with d = 2 and no f0, that happens for any limit below 3.
    if (d == 0 || result.evaluations + d > max_evaluations) return result;

    std::vector<Vertex> simplex;
    simplex.reserve(d + 1);
    simplex.push_back({x0, v0});
    {
        std::vector<std::vector<double>> points;
        for (std::size_t i = 0; i < d; ++i) {
            std::vector<double> x = x0;
            const double move = step * (hi[i] - lo[i]);
            // In a box from 0 to 10 with step 0.1, a start of 9.5 would move to 10.5, so it goes
            // to 8.5 instead.
            x[i] = x0[i] + move <= hi[i] ? x0[i] + move : x0[i] - move;
            clamp(x);
            points.push_back(std::move(x));
        }
        const std::vector<double> v = values_of(points);
        for (std::size_t i = 0; i < d; ++i) simplex.push_back({std::move(points[i]), v[i]});
        result.evaluations += d;
    }

    auto order = [&] {
        std::stable_sort(simplex.begin(), simplex.end(),
                         [](const Vertex &a, const Vertex &b) { return a.value < b.value; });
    };
    auto converged = [&] {
        const Vertex &best = simplex.front();
        for (std::size_t k = 1; k <= d; ++k) {
            for (std::size_t i = 0; i < d; ++i)
                if (std::fabs(simplex[k].x[i] - best.x[i]) > x_tol) return false;
            const double gap = simplex[k].value - best.value;
            // The negated test treats a NaN gap (inf - inf) as not converged. When the best value
            // is 0 the tolerance is 0 as well, so the other vertices must match it exactly.
            if (!(gap <= f_tol * std::fabs(best.value))) return false;
        }
        return true;
    };
    auto toward = [&](const std::vector<double> &from, const std::vector<double> &to, double t) {
        std::vector<double> x(d);
        for (std::size_t i = 0; i < d; ++i) x[i] = from[i] + t * (to[i] - from[i]);
        clamp(x);
        return x;
    };

    order();
    while (!converged()) {
        if (result.evaluations + 1 > max_evaluations) break;
        // The centroid leaves out the worst vertex, which sorting has put at index d.
        std::vector<double> centroid(d, 0.0);
        for (std::size_t k = 0; k < d; ++k)
            for (std::size_t i = 0; i < d; ++i) centroid[i] += simplex[k].x[i];
        for (double &c : centroid) c /= static_cast<double>(d);
        Vertex &worst = simplex.back();

        // The step's candidates: reflection, expansion, outside and inside contraction.
        std::vector<std::vector<double>> cand{toward(centroid, worst.x, -1.0), toward(centroid, worst.x, -2.0)};
        // In one dimension with centroid 2 and worst 4, the four candidates are 0, -2, 1 and 3
        // before clamping. Only the ones chosen below are evaluated.
        cand.push_back(toward(centroid, cand[0], 0.5));
        cand.push_back(toward(centroid, worst.x, 0.5));
        auto value = [&](std::size_t k) {
            ++result.evaluations;
            return value_of(cand[k]);
        };

        const double fr = value(0);
        if (fr < simplex.front().value) {
            if (result.evaluations + 1 <= max_evaluations) {
                const double fe = value(1);
                if (fe < fr)
                    worst = {std::move(cand[1]), fe};
                else
                    worst = {std::move(cand[0]), fr};
            } else {
                worst = {std::move(cand[0]), fr};
            }
        } else if (fr < simplex[d - 1].value) {
            worst = {std::move(cand[0]), fr};
        } else {
            // Stopping here loses nothing: the reflected value is no better than that of vertex d
            // - 1, hence no better than the best.
            if (result.evaluations + 1 > max_evaluations) break;
            // A reflection that at least beats the worst vertex is contracted on its own side (2),
            // otherwise on the side of the worst vertex (3).
            const std::size_t k = fr < worst.value ? 2 : 3;
            const double fc = value(k);
            if (fc < std::min(fr, worst.value)) {
                worst = {std::move(cand[k]), fc};
            } else {
                if (result.evaluations + d > max_evaluations) break;
                std::vector<std::vector<double>> points;
                // Shrinking starts at vertex 1, so the best vertex and its known value survive
                // without another evaluation.
                for (std::size_t j = 1; j <= d; ++j) points.push_back(toward(simplex.front().x, simplex[j].x, 0.5));
                const std::vector<double> v = values_of(points);
                for (std::size_t j = 1; j <= d; ++j) simplex[j] = {std::move(points[j - 1]), v[j - 1]};
                result.evaluations += d;
            }
        }
        order();
    }
    // The strict comparison keeps the start point when a vertex merely ties with it.
    if (simplex.front().value < result.value) {
        result.x = simplex.front().x;
        result.value = simplex.front().value;
    }
    return result;
}

}  // namespace zentra::engine
