/*
 * Estimates a sparse precision matrix by solving a chain of budgeted problems, each started from
 * the previous answer. homotopy picks the budgets and calls orthant_method. Each pass there takes
 * the gradient, merges three l0_project supports into a working set, has pgscps_cg find a
 * direction on it, and lets pgscps_line_search choose a step that is projected back to the budget.
 * If that step fails or the model promises little, a projected gradient step is tried instead. The
 * functions share no state: the iterate, its objective and its support are handed along by value
 * or reference.
 */
#include "zentra/covariance/pgscps.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "zentra/covariance/quic.hpp"
#include "zentra/parallel/interrupt.hpp"

namespace zentra::covariance {

namespace {
using RowMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// MatrixXd stores by columns while flat indices count along rows, so the index is split rather
// than used on data(): with p = 3, flat 5 is row 1, column 2.
double entry(const Eigen::MatrixXd &M, std::int64_t flat, Eigen::Index p) { return M(flat / p, flat % p); }
double &entry(Eigen::MatrixXd &M, std::int64_t flat, Eigen::Index p) { return M(flat / p, flat % p); }

// Entries of invX * M * invX at the support positions, M zero off the support (values `v`).
std::vector<double> sandwich_on_support(const Support &sup, const std::vector<double> &v, const RowMat &invXr,
                                        Eigen::Index p) {
    RowMat T = RowMat::Zero(p, p);  // M * invX, built from the non-zero entries of M
    for (std::size_t t = 0; t < sup.size(); ++t) {
        if (v[t] == 0.0) continue;
        // An entry v at (i, j) of M adds v times row j of invX to row i of the product. The cost
        // is p per support entry, not p^3, and the row-major layout keeps both rows contiguous.
        T.row(sup[t] / p) += v[t] * invXr.row(sup[t] % p);
    }
    std::vector<double> out(sup.size());
    for (std::size_t t = 0; t < sup.size(); ++t) out[t] = invXr.row(sup[t] / p).dot(T.col(sup[t] % p));
    return out;
}

double dot(const std::vector<double> &a, const std::vector<double> &b) {
    double s = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
    return s;
}

// The largest entry of the full p^2 vector that `v` holds on `count` of its positions.
double largest(const std::vector<double> &v, std::int64_t full) {
    // Positions that v does not hold count as zeros: {-2, -1} gives 0 when full is 9, but -1 when
    // full is 2.
    double m = static_cast<std::int64_t>(v.size()) < full ? 0.0 : -std::numeric_limits<double>::infinity();
    for (double x : v) {
        // std::max(m, x) would drop a NaN; returning it makes the caller's "> eps_r" test false,
        // which ends its loop.
        if (std::isnan(x)) return x;
        m = std::max(m, x);
    }
    return m;
}
}  // namespace

double pgscps_objective(const Eigen::MatrixXd &S, const Eigen::MatrixXd &X, double reg) {
    // The elementwise product with the transpose sums to tr(S X) without forming S X. fast_logdet
    // gives minus infinity when the determinant is not positive, so the objective becomes plus
    // infinity there and the line search turns such a trial down.
    return S.cwiseProduct(X.transpose()).sum() - fast_logdet(X) + 0.5 * reg * X.squaredNorm();
}

Gradient pgscps_gradient(const Eigen::MatrixXd &S, const Eigen::MatrixXd &X, double reg) {
    Gradient g;
    const Eigen::MatrixXd inv = general_inverse(X);
    g.invX = 0.5 * (inv + inv.transpose());
    g.grad = S - g.invX + reg * X;
    return g;
}

Projection l0_project(const Eigen::MatrixXd &X, double budget) {
    const Eigen::Index p = X.rows();
    const std::int64_t n = static_cast<std::int64_t>(p) * p;
    Projection r;
    r.A = X.diagonal().asDiagonal();
    double startd = static_cast<double>(n) - budget;
    // The range is checked before the cast, since converting an out-of-range double is undefined.
    // With p = 3 and budget 5.5, 9 - 5.5 = 3.5 is cut to 3 and six positions are kept. A NaN
    // budget keeps the diagonal alone, with an empty support.
    std::int64_t start = std::isnan(startd) ? n : (startd <= 0.0 ? 0 : (startd >= double(n) ? n : std::int64_t(startd)));
    if (start >= n) return r;
    std::vector<double> mag(static_cast<std::size_t>(n));
    // Diagonal positions rank as magnitude 0, so they never displace a non-zero off-diagonal
    // entry. A holds the diagonal already, whether or not those positions reach the support.
    for (std::int64_t f = 0; f < n; ++f) mag[f] = (f / p == f % p) ? 0.0 : std::abs(entry(X, f, p));
    // ascending magnitude, NaN last, equal magnitudes by flat index
    auto less = [&](std::int64_t a, std::int64_t b) {
        const bool na = std::isnan(mag[a]), nb = std::isnan(mag[b]);
        if (na != nb) return nb;
        if (!na && mag[a] != mag[b]) return mag[a] < mag[b];
        return a < b;
    };
    std::vector<std::int64_t> idx(static_cast<std::size_t>(n));
    for (std::int64_t f = 0; f < n; ++f) idx[f] = f;
    // Partitioning first means that only the kept tail has to be sorted.
    if (start > 0) std::nth_element(idx.begin(), idx.begin() + start, idx.end(), less);
    std::sort(idx.begin() + start, idx.end(), less);
    r.support.assign(idx.begin() + start, idx.end());
    for (std::int64_t f : r.support)
        if (f / p != f % p) entry(r.A, f, p) = entry(X, f, p);
    return r;
}

LineSearchResult pgscps_line_search(const Eigen::MatrixXd &S, const Eigen::MatrixXd &X, const Eigen::MatrixXd &D,
                                    double q, double f, double budget, double reg, double eta, double alpha_min,
                                    double gamma) {
    // An alpha_min of 1 or more would skip the loop and return an empty X; the negated comparison
    // also rejects NaN.
    if (!(1.0 > alpha_min)) throw std::invalid_argument("line_search: alpha_min must be below 1");
    if (gamma >= 1.0) throw std::invalid_argument("line_search: gamma must be below 1");
    LineSearchResult r;
    double alpha = 1.0;
    while (alpha > alpha_min) {
        parallel::check_interrupt();  // a tiny alpha_min with a gamma near 1 is a long search
        Projection pr = l0_project(X + alpha * D, budget);
        r.X = std::move(pr.A);
        r.support = std::move(pr.support);
        r.f = pgscps_objective(S, r.X, reg);
        if (r.f - f < eta * q) {
            // A finite objective does not prove positive definiteness: two negative eigenvalues
            // still give a positive determinant. The Cholesky test, with a floor on its pivots,
            // decides.
            Eigen::LLT<Eigen::MatrixXd> llt(r.X);
            if (llt.info() == Eigen::Success) {
                const Eigen::MatrixXd L = llt.matrixL();
                if ((L.diagonal().array() > 1e-12).all()) break;
            }
        }
        alpha *= gamma;
    }
    // Acceptance leaves alpha above alpha_min. Otherwise alpha ends at or below it and X, f and
    // support describe the last rejected trial, so alpha has to be checked first. With gamma 0.5
    // and alpha_min 1e-4, 14 steps are tried, down to 0.5^13, about 1.2e-4.
    r.alpha = alpha;
    return r;
}

CgResult pgscps_cg(const Support &support_in, const Eigen::MatrixXd &invX, const Eigen::MatrixXd &grad, double reg,
                   std::int64_t K, double eps_r) {
    const Eigen::Index p = grad.rows();
    const std::int64_t n = static_cast<std::int64_t>(p) * p;
    Support sup = support_in;
    std::sort(sup.begin(), sup.end());
    // A repeated position would be added twice to the matrix product and counted twice in every
    // dot product.
    sup.erase(std::unique(sup.begin(), sup.end()), sup.end());
    const RowMat invXr = invX;
    const std::size_t m = sup.size();
    std::vector<double> g(m), x(m, 0.0), r(m), q(m), y(m), rn(m);
    for (std::size_t t = 0; t < m; ++t) g[t] = entry(grad, sup[t], p);
    for (std::size_t t = 0; t < m; ++t) r[t] = -1.0 * g[t];
    q = r;
    const std::int64_t cap = std::min(K, n);
    // The bound is inclusive: K = 10 allows up to 11 steps once p * p is at least 10.
    for (std::int64_t k = 0; k <= cap && largest(r, n) > eps_r; ++k) {
        parallel::check_interrupt();
        y = sandwich_on_support(sup, q, invXr, p);
        for (std::size_t t = 0; t < m; ++t) y[t] += reg * q[t];
        const double rtr = dot(r, r), qty = dot(q, y);
        const double alpha = rtr / qty;
        for (std::size_t t = 0; t < m; ++t) x[t] += alpha * q[t];
        for (std::size_t t = 0; t < m; ++t) rn[t] = r[t] - alpha * y[t];
        const double beta = dot(rn, rn) / rtr;
        for (std::size_t t = 0; t < m; ++t) q[t] = rn[t] + beta * q[t];
        r.swap(rn);
    }
    CgResult out;
    out.D = Eigen::MatrixXd::Zero(p, p);
    for (std::size_t t = 0; t < m; ++t) entry(out.D, sup[t], p) = x[t];
    const std::vector<double> P = sandwich_on_support(sup, x, invXr, p);
    double curv = 0.0;
    for (std::size_t t = 0; t < m; ++t) curv += P[t] * out.D(sup[t] % p, sup[t] / p);
    // The value of the quadratic model at D: the linear term, half of tr(invX D invX D), and the
    // reg term. The line search scales it by eta as the decrease it demands.
    out.q = dot(g, x) + 0.5 * curv + 0.5 * reg * dot(x, x);
    return out;
}

SolveResult orthant_method(const Eigen::MatrixXd &X0, const Eigen::MatrixXd &S, double sparsity,
                           const OrthantSettings &s, const std::function<void(const std::string &)> &note) {
    const Eigen::Index p = X0.rows();
    // the spectrum of the start point needs an entry
    if (p == 0) throw std::invalid_argument("orthant_method: the matrices are empty (order 0)");
    if (X0.cols() != p || S.rows() != p || S.cols() != p)
        throw std::invalid_argument("orthant_method: X0 and emp_cov must be square matrices of one order");
    // For p = 10, a sparsity of 40 gives a budget of 30, while anything up to 22 gives the floor
    // of 12.
    const double k = std::max(static_cast<double>(p) + 2.0, sparsity - static_cast<double>(p));
    Projection start = l0_project(X0, k);
    Eigen::MatrixXd X = std::move(start.A);
    Support old_support = std::move(start.support);
    double lmin;
    // The projection can keep (i, j) and drop (j, i), because ties are cut by flat index, so
    // symmetry is tested before the symmetric solver is used. A matrix with NaN also fails this
    // test.
    if (X == X.transpose()) {
        lmin = Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(X, Eigen::EigenvaluesOnly).eigenvalues().minCoeff();
    } else {
        lmin = Eigen::EigenSolver<Eigen::MatrixXd>(X, false).eigenvalues().real().minCoeff();
    }
    if (std::isnan(lmin)) throw PgscpsNonFinite("orthant_method: the start point is not finite");
    if (lmin <= 0.0) {
        note("Correcting spectrum.");
        // Moves the smallest eigenvalue up to eps_outer: with lmin = -0.3 and 1e-4, 0.3001 is
        // added to the diagonal.
        X += (std::abs(lmin) + s.eps_outer) * Eigen::MatrixXd::Identity(p, p);
    }
    double f = pgscps_objective(S, X, s.reg);
    if (std::isnan(f)) throw PgscpsNonFinite("orthant_method: the objective at the start point is not a number");
    std::int64_t itr = 1;
    bool stop = false;
    while (!stop) {
        parallel::check_interrupt();
        const Gradient g = pgscps_gradient(S, X, s.reg);
        if (!g.grad.allFinite()) throw PgscpsNonFinite("orthant_method: the gradient is not finite");
        const Support grad_support = l0_project(g.grad, k).support;
        Eigen::MatrixXd sd = X - g.grad;
        sd = (0.5 * (sd + sd.transpose())).eval();
        const Support sd_support = l0_project(sd, k).support;
        // The union lets entries enter through the gradient and the gradient step, while those of
        // the last accepted support can still change.
        Support work = sd_support;
        work.insert(work.end(), old_support.begin(), old_support.end());
        work.insert(work.end(), grad_support.begin(), grad_support.end());
        std::sort(work.begin(), work.end());
        work.erase(std::unique(work.begin(), work.end()), work.end());
        CgResult step = pgscps_cg(work, g.invX, g.grad, s.reg, 10, s.eps_cg);
        if (!step.D.allFinite() || std::isnan(step.q))
            throw PgscpsNonFinite("orthant_method: the Newton direction is not finite");
        const Eigen::MatrixXd D = 0.5 * (step.D + step.D.transpose());
        LineSearchResult ls = pgscps_line_search(S, X, D, step.q, f, k, s.reg, s.eta, s.alpha_min, s.gamma);
        bool model_test;
        if (itr >= s.outer_maxiter) {
            stop = true;
            model_test = false;
        } else {
            model_test = std::abs(step.q) < s.eps_outer;
        }
        const double alpha = ls.alpha;
        // Stays 1 when no gradient search runs, so the tests below then depend on the first search
        // alone.
        double alpha2 = 1.0;
        if ((alpha <= s.alpha_min && !stop) || model_test) {
            // With q and eta both 0, a trial must strictly lower f. The result replaces that of
            // the first search, even if that one had succeeded.
            ls = pgscps_line_search(S, X, -1.0 * g.grad, 0.0, f, k, s.reg, 0.0, s.alpha_min, s.gamma);
            alpha2 = ls.alpha;
        }
        if (alpha <= s.alpha_min && alpha2 <= s.alpha_min)
            stop = true;
        else if (std::abs(f - ls.f) < s.eps_outer && itr > 1)
            stop = true;
        // When the gradient search ran and found no step, X, f and old_support stay as they were.
        if (alpha2 > s.alpha_min) {
            X = 0.5 * (ls.X + ls.X.transpose());
            f = ls.f;
            old_support = std::move(ls.support);
        }
        ++itr;
    }
    return {std::move(X), f};
}

SolveResult homotopy(const Eigen::MatrixXd &S, double sparsity, double reg, std::int64_t num_runs, double eps_weak,
                     double eps_strong, const std::function<void(const std::string &)> &note) {
    if (num_runs < 0) throw std::invalid_argument("homotopy_wrapper: num_runs must be 0 or more");
    const Eigen::Index p = S.rows();
    if (p == 0) throw std::invalid_argument("homotopy_wrapper: S is empty (order 0)");
    const std::int64_t num = num_runs + 1;
    const double start = static_cast<double>(p);
    const double step = num > 1 ? (sparsity - start) / static_cast<double>(num - 1) : 0.0;
    SolveResult r{Eigen::MatrixXd::Identity(p, p), 0.0};
    double eps = eps_weak;
    OrthantSettings st;
    st.reg = reg;
    for (std::int64_t i = 0; i < num; ++i) {
        parallel::check_interrupt();
        // With p = 10, sparsity 40 and num_runs 3 the levels are 10, 20, 30 and 40. The last is
        // taken as sparsity itself, since rounding in i * step + start could make ceil go one
        // higher.
        const double value = (num > 1 && i == num - 1) ? sparsity : static_cast<double>(i) * step + start;
        const double level = std::ceil(value);
        // Levels short of the target only supply a start point, so they run with eps_weak.
        if (level >= sparsity) eps = eps_strong;
        st.eps_outer = eps;
        r = orthant_method(r.X, S, level, st, note);
    }
    return r;
}

}  // namespace zentra::covariance
