// A bounded, deterministic Nelder-Mead search for the engine's local refinements.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace zentra::engine {

struct BoxMinimum {
    std::vector<double> x;        // the best point evaluated (the start when nothing beat it)
    double value = 0.0;           // f(x); +inf when no evaluated point was finite
    std::size_t evaluations = 0;  // evaluations of f made by the search
};

// Minimises f over the box [lo, hi] from x0 (clamped into the box).  The initial
// simplex is x0 and, for each coordinate, x0 moved by `step` times the box width
// (towards the inside when the move would leave the box); trial points are clamped
// into the box.  Reflection 1, expansion 2, contraction and shrink 1/2, vertices
// ordered by value with ties kept in insertion order.  Stops when every vertex is
// within `x_tol` of the best in each coordinate and within `f_tol * |best|` in value,
// or when the next step would exceed `max_evaluations` evaluations.  Non-finite
// values count as +inf.  `f0`, when given, is f(x0) (not evaluated again).  The same
// inputs always give the same result.
BoxMinimum nelder_mead_box(const std::function<double(const std::vector<double> &)> &f, std::vector<double> x0,
                           const std::vector<double> &lo, const std::vector<double> &hi,
                           std::size_t max_evaluations, std::optional<double> f0 = std::nullopt, double step = 0.1,
                           double x_tol = 1e-4, double f_tol = 1e-8);

}  // namespace zentra::engine
