// The sparse multivariate Hawkes fit behind the stand-in fitting library `l0hawkeslib`:
// MM iterations over a history limited to the last Nh event instances, with an L0 step
// on the impact matrix.  Plain C++ on raw buffers, no Python.
//
// Model (K event types, events n = 0..N, instance 0 the genesis event, d_n the type index):
//   history of n >= 1: instances i = max(0, n - Nh) .. n - 1;
//   decay of cause type c: exponential phi(D) = b_c exp(-b_c D), power
//   phi(D) = (eta - 1) b_c (1 + b_c D)^(-eta); Phi their integrals from 0;
//   lambda_n = mu[d_n] + sum_i A[d_n, d_i] phi_{d_i}(t_n - t_i);
//   log-likelihood = sum_{n>=1} log lambda_n - (t_N - t_0) sum(mu)
//                    - sum_{i<N} (sum_d A[d, d_i]) Phi_{d_i}(t_min(i+Nh, N) - t_i).
// The penalised objective subtracts nu_A/2 |A|^2, tau = log(s / (1 - s)) per non-zero entry
// of A (s the sparse level) and the prior terms of mu and beta ("gauss": nu/2 |x|^2;
// "gamma": minus the Gamma(a, rate b) log-densities; "gg": both).
//
// One iteration: an E-step pass over the N x Nh history (triggering probabilities, the
// log-likelihood of the current parameters, the sums of the updates), the L0 step (an entry
// of A is set to 0 when dropping it, all else fixed, raises the penalised objective; zeros
// stay zero), mu and A by the positive roots of their one-dimensional surrogates, then
// beta by safeguarded Newton steps on log b_c.  Start values (deterministic): mu_k half the
// rate of type k (its events after the genesis event plus one, over t_N - t_0), every
// A entry 0.5 / K, every b_c the mean event rate N / (t_N - t_0).
//
// Rows are split into blocks fixed by N and K alone and their partial sums are added in
// block order, so results do not depend on the number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zentra::hawkes {

enum class Decay { exponential, power };
enum class Prior { gauss, gamma, gg };

struct FitOptions {
    Decay decay = Decay::power;
    double eta = 2.0;
    Prior prior = Prior::gg;
    double sparse_level = 0.75;
    std::int64_t itr_max = 50;
    double err_threshold = 1e-4;
    std::int64_t reporting_interval = 10;
    double nu_mu = 0.1, nu_beta = 0.1, nu_A = 0.1;
    double epsilon = 0.01;
    double a_mu = 1.001, b_mu = 0.01, a_beta = 1.01, b_beta = 0.01;
};

struct FitResult {
    std::size_t K = 0;
    std::vector<double> A;          // K x K row-major, row = effect, column = cause
    std::vector<double> A_epsilon;  // the matrix after the last iteration
    std::vector<double> mu, beta;
    std::vector<double> loglik;     // one entry per iteration
    std::int64_t iterations = 0;
    std::vector<std::int64_t> drops;  // entries dropped by the L0 step, per iteration
};

// Called after iteration `itr` when itr is a multiple of reporting_interval (> 0).
using Reporter = std::function<void(std::int64_t itr, double residual)>;

// std::invalid_argument with a clear text for an option the fit cannot use.
void check_options(const FitOptions &o);

// std::invalid_argument for fewer than two events, a non-finite or decreasing timestamp
// (naming the first position) or a stream spanning no time.
void check_timestamps(const double *t, std::size_t n_events);

// Fits the model.  t: n_events timestamps; type: indices in [0, K); qself: n_events
// values; qhist: n_events x Nh values, row-major.  On return qself[0] and row 0 of qhist
// are NaN, row n holds the probabilities of its history instances oldest first (columns
// from min(n, Nh) on are 0), and qself[n] + sum(qhist[n, :]) = 1 for n >= 1, computed with
// the final A (A_epsilon with entries below epsilon set to 0).
FitResult fit(const double *t, const std::int64_t *type, std::size_t n_events, std::size_t K, std::size_t Nh,
              const FitOptions &o, double *qself, double *qhist, const Reporter &report = {});

// The penalised objective of given parameters (log-likelihood minus every penalty), for
// tests and for callers that check the MM property.
double penalised_objective(double loglik, const double *A, const double *mu, const double *beta, std::size_t K,
                           const FitOptions &o);

}  // namespace zentra::hawkes
