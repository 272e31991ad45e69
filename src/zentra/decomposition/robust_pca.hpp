// Principal component pursuit by the augmented-Lagrangian iteration: X (n x m) is split
// into a low-rank part L (singular-value thresholding) and a sparse part S (soft
// thresholding), with a dual variable Y, until the squared residual ||X - L - S||^2 is at
// most `tol` or `max_iter` iterations have run.
#pragma once

#include <cstdint>

namespace zentra::decomposition {

struct PursuitResult {
    std::int64_t iterations = 0;
    double err = 0.0;  // squared residual after the last iteration (+inf when none ran)
    double threshold_seconds = 0.0;  // wall time spent in the singular-value thresholding
};

// X, L and S are row-major n x m buffers; L and S are written (S starts from zero, as do
// L and Y).  mu_inv = 1 / mu is the singular-value threshold, mu_inv * lambda the soft one.
PursuitResult principal_component_pursuit(const double *X, std::int64_t n, std::int64_t m, double mu,
                                          double lambda, double tol, std::int64_t max_iter, double *L, double *S);

// sign(v) * max(|v| - tau, 0)
inline double soft_threshold(double v, double tau) {
    const double a = (v < 0 ? -v : v) - tau;
    if (!(a > 0)) return 0.0;
    return v < 0 ? -a : a;
}

}  // namespace zentra::decomposition
