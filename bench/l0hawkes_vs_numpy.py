"""Sparse Hawkes fit: the fitting library's `L0HawkesNh` (MM iterations in C++, GIL released, rows
split over the shared pool) against the same MM iteration written with numpy and SciPy, one core.

Data: a stream simulated by thinning (fixed seed): 10 event types, a fifth of the impact matrix
non-zero, 100,000 events; Nh 50; the power decay (eta 2) and the exponential one; itr_max 50,
err_threshold 0.  The numpy side builds the N x Nh lag arrays once per fit, gathers every sum of an
iteration with `np.bincount` and takes the same Newton steps on log beta.  Reported: both times, the
ratio, and the largest differences of the results (loglik of every iteration relative; mu, beta, A,
qself, qhist absolute; the zero pattern of A).
"""
import numpy as np

import _harness as H

K, N_EVENTS, NH, ITR = 10, 100_000, 50, 50
OPTS = dict(sparse_level=0.75, prior="gg", nu_mu=0.1, nu_beta=0.1, nu_A=0.1, epsilon=0.01, a_mu=1.001,
            b_mu=0.01, a_beta=1.01, b_beta=0.01)


def simulate(seed=2024):
    """Thinning of an exponential-decay Hawkes process until N_EVENTS events."""
    rng = np.random.default_rng(seed)
    A = np.zeros((K, K))
    picks = rng.choice(K * K, K * K // 5, replace=False)
    A.flat[picks] = rng.uniform(0.05, 0.25, len(picks))
    mu = rng.uniform(0.05, 0.2, K)
    b = 1.5
    t, times, types = 0.0, np.empty(N_EVENTS), np.empty(N_EVENTS, dtype=np.int64)
    excite = np.zeros(K)
    count = 0
    while count < N_EVENTS:
        lam_bar = mu.sum() + (A @ excite).sum()
        w = rng.exponential(1.0 / lam_bar)
        t += w
        excite *= np.exp(-b * w)
        lam = mu + A @ excite
        if rng.uniform() * lam_bar <= lam.sum():
            d = rng.choice(K, p=lam / lam.sum())
            times[count], types[count] = t, d
            count += 1
            excite[d] += b
    return times, types


# ---------------------------------------------------------------- the numpy transcription

def numpy_fit(t, d, nh, decay, eta, sparse_level, prior, nu_mu, nu_beta, nu_A, epsilon, a_mu, b_mu, a_beta,
              b_beta, itr_max=ITR, err_threshold=0.0):
    from scipy.special import expm1, log1p  # noqa: F401 (SciPy's ufuncs as a user would take them)
    n_events = len(t)
    N = n_events - 1
    k = int(d.max()) + 1
    T = t[N] - t[0]
    tau = np.log(sparse_level / (1 - sparse_level))
    gauss, gam = prior in ("gauss", "gg"), prior in ("gamma", "gg")
    rows = np.arange(1, n_events)
    i0 = np.maximum(0, rows - nh)
    I = i0[:, None] + np.arange(nh)[None, :]
    valid = I < rows[:, None]
    I = np.where(valid, I, 0)
    D = np.where(valid, t[rows][:, None] - t[I], 0.0)
    Ct = d[I]
    Et = d[rows]
    Cv, Dv = Ct[valid], D[valid]
    leave = np.minimum(N, np.arange(N) + min(nh, N))
    Dc = t[leave] - t[:N]
    dc = d[:N]
    counts = np.bincount(Et, minlength=k).astype(float)
    mu = 0.5 * (counts + 1) / T
    beta = np.full(k, N / T)
    A = np.full((k, k), 0.5 / k)

    def comp(bt):
        x = bt[dc] * Dc
        if decay == "exponential":
            e = np.exp(-x)
            phi, d1, d2 = -np.expm1(-x), x * e, x * e * (1 - x)
        else:
            l = np.log1p(x)
            w = np.exp(-(eta - 1) * l)
            s = x / (1 + x)
            phi, d1 = -np.expm1(-(eta - 1) * l), (eta - 1) * w * s
            d2 = d1 * (1 - eta * s)
        return (np.bincount(dc, phi, k), np.bincount(dc, d1, k), np.bincount(dc, d2, k))

    def comp_change(b, db):
        """sum Phi((b + db) D) - Phi(b D) per type, from the change of the decays."""
        dx = db[dc] * Dc
        if decay == "exponential":
            change = -np.exp(-b[dc] * Dc) * np.expm1(-dx)
        else:
            x = b[dc] * Dc
            w = np.exp(-(eta - 1) * np.log1p(x))
            change = -w * np.expm1(-(eta - 1) * np.log1p(dx / (1 + x)))
        return np.bincount(dc, change, k)

    def e_step(A, mu, beta):
        B = beta[Ct]
        if decay == "exponential":
            ph = B * np.exp(-B * D)
            aux = D
        else:
            aux = np.log1p(B * D)
            ph = (eta - 1) * B * np.exp(-eta * aux)
        V = np.where(valid, A[Et[:, None], Ct] * ph, 0.0)
        lam = mu[Et] + V.sum(axis=1)
        q = V / lam[:, None]
        qs = mu[Et] / lam
        Q = np.bincount((np.arange(N)[:, None] * k + Ct)[valid], q[valid], N * k).reshape(N, k)
        keys = (Et[:, None] * k + np.arange(k)[None, :]).ravel()
        S = np.bincount(keys, Q.ravel(), k * k).reshape(k, k)
        with np.errstate(divide="ignore"):
            L0 = np.bincount(keys, np.log1p(-np.minimum(Q, 1.0)).ravel(), k * k).reshape(k, k)
        qv = q[valid]
        sums = {"self": np.bincount(Et, qs, k), "S": S, "L0": L0, "ll": np.log(lam).sum()}
        if decay == "exponential":
            sums["b1"] = np.bincount(Cv, qv * Dv, k)
        else:
            x = beta[Cv] * Dv
            r = x / (1 + x)
            sums["b1"] = np.zeros(k)  # the power surrogate's log part is taken relative to these decays
            sums["b2"] = np.bincount(Cv, qv * r, k)
            sums["b3"] = np.bincount(Cv, qv * r * (1 - r), k)
        sums["C"], sums["Cd1"], sums["Cd2"] = comp(beta)
        return sums, q, qs

    def loglik(s, A, mu):
        return s["ll"] - T * mu.sum() - (A.sum(axis=0) * s["C"]).sum()

    def slope(b, Sq, SqD, Acol, R1, R2, Cd1, Cd2):
        pen1 = pen2 = 0.0
        if gauss:
            pen1, pen2 = pen1 + nu_beta * b * b, pen2 + 2 * nu_beta * b * b
        if gam:
            pen1, pen2 = pen1 + b_beta * b - (a_beta - 1), pen2 + b_beta * b
        if decay == "exponential":
            return Sq - b * SqD - Acol * Cd1 - pen1, -b * SqD - Acol * Cd2 - pen2
        return Sq - eta * R1 - Acol * Cd1 - pen1, -eta * R2 - Acol * Cd2 - pen2

    def gain(delta, b, db, Sq, SqD, Acol, dV, dC):
        dpen = 0.0
        if gauss:
            dpen = dpen + 0.5 * nu_beta * db * (2 * b + db)
        if gam:
            dpen = dpen + b_beta * db - (a_beta - 1) * delta
        if decay == "exponential":
            return Sq * delta - SqD * db - Acol * dC - dpen
        return Sq * delta - eta * dV - Acol * dC - dpen

    def rel(new, old):
        out = np.where(old != 0, np.abs(new - old) / np.where(old != 0, np.abs(old), 1), np.where(new != 0, 1.0, 0.0))
        return np.where(new == old, 0.0, out)

    logliks = []
    P_extra, L_mu, nu_m = (a_mu - 1 if gam else 0.0), T + (b_mu if gam else 0.0), (nu_mu if gauss else 0.0)
    for itr in range(1, itr_max + 1):
        s, q, qs = e_step(A, mu, beta)
        if itr > 1:
            logliks.append(loglik(s, A, mu))
        A_old, mu_old, beta_old = A.copy(), mu.copy(), beta.copy()
        change = s["L0"] + A * s["C"][None, :] + 0.5 * nu_A * A * A + tau
        A = np.where((A != 0) & (change > 0), 0.0, A)
        P = s["self"] + P_extra
        mu = np.where(P > 0, 2 * P / (L_mu + np.sqrt(L_mu * L_mu + 4 * nu_m * P)), 0.0)
        Sm, C = s["S"], s["C"][None, :]
        den = C + np.sqrt(C * C + 4 * nu_A * Sm)
        with np.errstate(divide="ignore", invalid="ignore"):
            newA = np.where(Sm <= 0, 0.0, np.where(den > 0, 2 * Sm / den, A))
        A = np.where(A == 0, 0.0, newA)
        Sq, Acol = Sm.sum(axis=0), A.sum(axis=0)
        u, b = np.log(beta), beta.copy()
        keep = (Sq == 0) & (Acol == 0)
        R10, R20 = (s["b2"], s["b3"]) if decay != "exponential" else (np.zeros(k), np.zeros(k))
        g1, g2 = slope(b, Sq, s["b1"], Acol, R10, R20, s["Cd1"], s["Cd2"])

        def propose(g1, g2):
            with np.errstate(divide="ignore", invalid="ignore"):
                step = np.where(g2 < 0, -g1 / g2, np.where(g1 != 0, np.sign(g1), 0.0))
            step = np.where(np.isfinite(step), step, 0.0)
            return np.clip(step, -2.0, 2.0)
        delta = propose(g1, g2)
        active = (~keep) & (np.abs(np.expm1(delta)) > 1e-12)
        qv = q[valid]
        for _ in range(50):
            if not active.any():
                break
            db = np.where(active, b * np.expm1(delta), 0.0)
            bt = b + db
            _, Cd1, Cd2 = comp(bt)
            dC = comp_change(b, db)
            if decay != "exponential":
                x = bt[Cv] * Dv
                r = x / (1 + x)
                dV = np.bincount(Cv, qv * np.log1p(db[Cv] * Dv / (1 + b[Cv] * Dv)), k)
                R1, R2 = np.bincount(Cv, qv * r, k), np.bincount(Cv, qv * r * (1 - r), k)
            else:
                dV = R1 = R2 = np.zeros(k)
            up = active & (gain(delta, b, db, Sq, s["b1"], Acol, dV, dC) > 0)
            down = active & ~up
            u = np.where(up, u + delta, u)
            b = np.where(up, bt, b)
            n1, n2 = slope(b, Sq, s["b1"], Acol, R1, R2, Cd1, Cd2)
            g1, g2 = np.where(up, n1, g1), np.where(up, n2, g2)
            delta = np.where(up, propose(g1, g2), np.where(down, delta * 0.5, delta))
            active = active & (np.abs(np.expm1(delta)) > 1e-12)
        beta = b
        residual = max(rel(mu, mu_old).max(), rel(beta, beta_old).max(), rel(A, A_old).max())
        if residual < err_threshold:
            break
    A_eps = A.copy()
    s, q, qs = e_step(A, mu, beta)
    logliks.append(loglik(s, A, mu))
    A = np.where((A != 0) & (A < epsilon), 0.0, A)
    if not np.array_equal(A, A_eps):
        s, q, qs = e_step(A, mu, beta)
    qhist = np.full((n_events, nh), np.nan)
    qhist[1:] = q
    qself = np.concatenate([[np.nan], qs])
    return {"A": A, "A_epsilon": A_eps, "mu": mu, "beta": beta, "loglik": logliks, "qself": qself, "qhist": qhist}


def compare(ours, ref):
    ll_a, ll_b = np.array(ours["loglik"]), np.array(ref["loglik"])
    out = {"loglik": float(np.max(np.abs(ll_a - ll_b) / np.abs(ll_b))) if len(ll_a) == len(ll_b) else float("inf")}
    for key in ("mu", "beta", "A", "qself", "qhist"):
        a, b = np.asarray(ours[key]), np.asarray(ref[key])
        out[key] = float(np.nanmax(np.abs(a - b)))
    out["pattern"] = bool(np.array_equal(ours["A"] != 0, ref["A"] != 0))
    return out


def measure(mode, args):
    H.quiet()
    from zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms import l0hawkeslib
    t, d = simulate()
    rows = []
    for decay in ("power", "exponential"):
        ours_fn = lambda: l0hawkeslib.L0HawkesNh(t, d, NH, decayfunc=decay, eta=2, itr_max=ITR, err_threshold=0.0,
                                                 reporting_interval=0, **OPTS)  # noqa: E731
        ref_fn = lambda: numpy_fit(t, d, NH, decay, 2, **OPTS)  # noqa: E731
        if mode == "one":
            # interleaved rounds (a warm-up round, then two), so that the load of the shared
            # machine falls on both sides alike
            last = {}

            def keep(name, fn):
                def call():
                    last[name] = fn()
                return call
            times = H.median_times({"zentra": keep("zentra", ours_fn), "numpy": keep("numpy", ref_fn)}, 2)
            ours_time, ref_time = times["zentra"], times["numpy"]
            ours, ref = last["zentra"], last["numpy"]
            row = {"decay": decay, "zentra": ours_time, "numpy": ref_time}
            row["diff"] = compare(ours["learned_params"], ref)
            print(f"  {decay}: zentra {H.fmt_time(ours_time)}, numpy {H.fmt_time(ref_time)}, "
                  f"ratio {H.fmt_ratio(ref_time, ours_time)}, diff {row['diff']}", flush=True)
        else:
            ours_time, _ = H.median_time(ours_fn, 3)
            row = {"decay": decay, "zentra": ours_time}
            print(f"  {decay}: zentra {H.fmt_time(ours_time)}", flush=True)
        rows.append(row)
    return {"rows": rows}


def report(figures, args):
    lines = [
        "# Sparse Hawkes fit: l0hawkeslib.L0HawkesNh against the same MM iteration in numpy / SciPy",
        "",
        f"Input: {N_EVENTS:,} events of {K} types simulated by thinning (fixed seed; a fifth of the impact matrix "
        f"non-zero, exponential kernel), Nh {NH}, itr_max {ITR}, err_threshold 0, prior gg, sparse_level 0.75. "
        "numpy: the N x Nh lag arrays built once per fit, every sum of an iteration by `np.bincount`, the same "
        "Newton steps on log beta, one core. One core: both sides timed in interleaved rounds (a warm-up round, "
        "then two rounds; the median, i.e. the mean of the two), wall time of the pinned process; all cores: ours, "
        "median of 3 fits after a warm-up.",
        "",
        H.setup_lines(figures),
        "",
        "| Decay | zentra one core | numpy one core | Ratio | zentra all cores | Ratio to numpy "
        "| loglik rel diff | max diff mu / beta / A | max diff qself / qhist | Same zero pattern |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    for one, allc in zip(figures["one"]["rows"], figures["all"]["rows"]):
        df = one["diff"]
        lines.append(f"| {one['decay']} | {H.fmt_time(one['zentra'])} | {H.fmt_time(one['numpy'])} "
                     f"| {H.fmt_ratio(one['numpy'], one['zentra'])} | {H.fmt_time(allc['zentra'])} "
                     f"| {H.fmt_ratio(one['numpy'], allc['zentra'])} | {df['loglik']:.1e} "
                     f"| {df['mu']:.1e} / {df['beta']:.1e} / {df['A']:.1e} | {df['qself']:.1e} / {df['qhist']:.1e} "
                     f"| {'yes' if df['pattern'] else 'no'} |")
    return "l0hawkes_vs_numpy.md", lines


if __name__ == "__main__":
    H.run(__file__, measure, report)
