"""The sparse Hawkes fitting library: the result dictionary, the model it documents (log-likelihood and
triggering probabilities recomputed here in numpy), the MM property, the recovery of a simulated sparse
pattern, the refusals and results independent of the thread count."""
import numpy as np
import pytest

from zentra_ts_libs import _runtime
from zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms import l0hawkeslib

fit = l0hawkeslib.L0HawkesNh


def small_stream(n=400, k=3, seed=1):
    rng = np.random.default_rng(seed)
    t = np.cumsum(rng.exponential(1.0, n))
    e = rng.integers(0, k, n) * 10 + 5  # types 5, 15, 25
    return t, e


def phi(decay, eta, b, d):
    if decay == "exponential":
        return b * np.exp(-b * d)
    return (eta - 1) * b * (1 + b * d) ** (-eta)


def Phi(decay, eta, b, d):
    if decay == "exponential":
        return 1 - np.exp(-b * d)
    return 1 - (1 + b * d) ** (-(eta - 1))


def reference(t, idx, nh, A, mu, beta, decay, eta):
    """log-likelihood, qself, qhist of given parameters (the documented model), row by row."""
    n_events = len(t)
    N = n_events - 1
    qself = np.full(n_events, np.nan)
    qhist = np.full((n_events, nh), np.nan)
    ll = 0.0
    for n in range(1, n_events):
        i0 = max(0, n - nh)
        hist = np.arange(i0, n)
        v = A[idx[n], idx[hist]] * phi(decay, eta, beta[idx[hist]], t[n] - t[hist])
        lam = mu[idx[n]] + v.sum()
        ll += np.log(lam)
        qself[n] = mu[idx[n]] / lam
        qhist[n] = 0.0
        qhist[n, :len(hist)] = v / lam
    ll -= (t[N] - t[0]) * mu.sum()
    for i in range(N):
        ll -= A[:, idx[i]].sum() * Phi(decay, eta, beta[idx[i]], t[min(i + nh, N)] - t[i])
    return ll, qself, qhist


@pytest.mark.parametrize("decay, eta, nh", [("exponential", 2, 5), ("power", 2, 5), ("Power", 3.5, 1),
                                            ("EXPonential", 2, 0), ("pow", 2, 600)])
def test_result_follows_the_documented_model(decay, eta, nh):
    t, e = small_stream()
    r = fit(t, e, nh, decayfunc=decay, eta=eta, itr_max=8, err_threshold=0.0, reporting_interval=0)
    assert list(r) == ["event_list", "learned_params", "regularizer_params", "training_data"]
    assert r["event_list"] == [5, 15, 25]
    assert r["training_data"]["timestamps"] is t and r["training_data"]["event_types"] is e
    lp = r["learned_params"]
    assert lp["A"].shape == lp["A_epsilon"].shape == (3, 3) and lp["mu"].shape == lp["beta"].shape == (3,)
    assert lp["qhist"].shape == (len(t), nh) and lp["qself"].shape == (len(t),)
    assert np.isnan(lp["qself"][0]) and np.isnan(lp["qhist"][0]).all()
    assert type(lp["loglik"]) is list and len(lp["loglik"]) == 8
    assert np.all(lp["A"] >= 0) and np.all(lp["mu"] > 0) and np.all(lp["beta"] > 0)
    assert np.array_equal(lp["A"], np.where(lp["A_epsilon"] < 0.01, 0.0, lp["A_epsilon"]))
    idx = np.searchsorted([5, 15, 25], e)
    decay_name = "exponential" if decay.lower().startswith("exp") else "power"
    ll, _, _ = reference(t, idx, nh, lp["A_epsilon"], lp["mu"], lp["beta"], decay_name, eta)
    assert lp["loglik"][-1] == pytest.approx(ll, rel=1e-10)
    _, qself, qhist = reference(t, idx, nh, lp["A"], lp["mu"], lp["beta"], decay_name, eta)
    assert np.allclose(lp["qself"][1:], qself[1:], rtol=1e-10, atol=1e-14)
    assert np.allclose(lp["qhist"][1:], qhist[1:], rtol=1e-10, atol=1e-14)
    assert np.allclose(lp["qself"][1:] + lp["qhist"][1:].sum(axis=1), 1.0, rtol=0, atol=1e-12)


def test_history_defaults_to_every_earlier_event_and_columns_run_oldest_first():
    t, e = small_stream(30)
    r = fit(t, e, None, itr_max=3, sparse_level=0.1, epsilon=0.0)
    q = r["learned_params"]["qhist"]
    assert q.shape == (30, 29)
    assert np.all(q[3, 3:] == 0) and np.all(q[3, :3] > 0)
    r4 = fit(t, e, 4, itr_max=3, reporting_interval=0, sparse_level=0.1, epsilon=0.0)
    # row 10 covers instances 6..9, every column of it in use
    q4 = r4["learned_params"]["qhist"]
    assert q4.shape == (30, 4) and np.all(q4[10] > 0)
    assert np.allclose(r4["learned_params"]["qself"][1:] + q4[1:].sum(axis=1), 1.0)


def penalised(r, o):
    lp = r["learned_params"]
    A, mu, beta = lp["A_epsilon"], lp["mu"], lp["beta"]
    tau = np.log(o["sparse_level"] / (1 - o["sparse_level"]))
    J = lp["loglik"][-1] - o["nu_A"] / 2 * np.sum(A ** 2) - tau * np.count_nonzero(A)
    J -= o["nu_mu"] / 2 * np.sum(mu ** 2) + o["nu_beta"] / 2 * np.sum(beta ** 2)
    from scipy.stats import gamma
    J += gamma.logpdf(mu, o["a_mu"], scale=1 / o["b_mu"]).sum() + gamma.logpdf(beta, o["a_beta"],
                                                                                 scale=1 / o["b_beta"]).sum()
    return J


@pytest.mark.parametrize("decay", ["power", "exponential"])
def test_penalised_objective_never_decreases_without_an_l0_drop(decay):
    t, e = small_stream(300, seed=3)
    o = dict(sparse_level=0.6, nu_mu=0.1, nu_beta=0.1, nu_A=0.1, a_mu=1.001, b_mu=0.01, a_beta=1.01, b_beta=0.01)
    previous, checked = None, 0
    for k in range(1, 16):
        r = fit(t, e, 10, decayfunc=decay, prior="gg", itr_max=k, err_threshold=0.0, epsilon=0.0,
                reporting_interval=0, **o)
        J = penalised(r, o)
        nnz = np.count_nonzero(r["learned_params"]["A_epsilon"])
        if previous is not None and nnz == previous[1]:
            assert J >= previous[0] - 1e-9 * abs(previous[0])
            checked += 1
        previous = (J, nnz)
    assert checked >= 5


def simulate(mu, A, b, horizon, seed):
    """Exponential-decay multivariate Hawkes stream by thinning."""
    rng = np.random.default_rng(seed)
    k = len(mu)
    t, times, types = 0.0, [], []
    excite = np.zeros(k)  # per cause: sum of b e^{-b (t - t_i)}
    while True:
        lam_bar = mu.sum() + (A @ excite).sum()
        w = rng.exponential(1.0 / lam_bar)
        t += w
        if t > horizon:
            break
        excite *= np.exp(-b * w)
        lam = mu + A @ excite
        if rng.uniform() * lam_bar <= lam.sum():
            d = rng.choice(k, p=lam / lam.sum())
            times.append(t)
            types.append(d)
            excite[d] += b
    return np.array(times), np.array(types)


def test_simulated_sparse_stream_gives_back_its_pattern():
    A = np.array([[0.0, 0.0, 0.0, 0.6], [0.5, 0.0, 0.0, 0.0], [0.0, 0.0, 0.4, 0.0], [0.0, 0.0, 0.0, 0.0]])
    mu = np.array([0.2, 0.1, 0.2, 0.3])
    t, e = simulate(mu, A, 2.0, 6000.0, seed=11)
    r = fit(t, e, 40, decayfunc="exponential", itr_max=100, reporting_interval=0, epsilon=0.05)
    lp = r["learned_params"]
    assert np.array_equal(lp["A"] > 0, A > 0), lp["A"]
    assert lp["beta"][[0, 2, 3]] == pytest.approx(2.0, rel=0.3)


def test_results_do_not_depend_on_the_thread_count():
    t, e = small_stream(20000, k=4, seed=5)
    before = _runtime.get_num_threads() if hasattr(_runtime, "get_num_threads") else None
    results = []
    try:
        for threads in (1, 8):
            _runtime.set_num_threads(threads)
            results.append(fit(t, e, 30, itr_max=6, err_threshold=0.0, reporting_interval=0))
    finally:
        _runtime.set_num_threads(before or 8)
    a, b = (r["learned_params"] for r in results)
    for key in ("A", "A_epsilon", "mu", "beta", "qself", "qhist"):
        assert np.array_equal(a[key], b[key], equal_nan=True), key
    assert a["loglik"] == b["loglik"]


def test_residual_lines_and_early_stop(capsys):
    t, e = small_stream(200)
    r = fit(t, e, 5, itr_max=7, err_threshold=0.0, reporting_interval=3)
    lines = capsys.readouterr().out.splitlines()
    assert [line.split(":")[0] for line in lines] == ["iteration 3", "iteration 6"]
    assert len(r["learned_params"]["loglik"]) == 7
    r = fit(t, e, 5, itr_max=500, err_threshold=1e-3, reporting_interval=0)
    assert 1 <= len(r["learned_params"]["loglik"]) < 500


@pytest.mark.parametrize("change, message", [
    (dict(event_types=[1, 2]), "differ in length"),
    (dict(timestamps=[0.0], event_types=[1]), "at least two events"),
    (dict(timestamps=[0.0, np.nan, 2.0]), "position 1"),
    (dict(timestamps=[0.0, 2.0, 1.0]), "position 2"),
    (dict(timestamps=[1.0, 1.0, 1.0]), "span no time"),
    (dict(timestamps=[0.0, np.inf, np.inf]), "position 1"),
    (dict(Nh=-1), "Nh"),
    (dict(decayfunc="linear"), "decayfunc"),
    (dict(decayfunc="po"), "decayfunc"),
    (dict(prior="Gauss"), "prior"),
    (dict(eta=1), "eta"),
    (dict(eta=0.5, decayfunc="power"), "eta"),
    (dict(sparse_level=1.0), "sparse_level"),
    (dict(sparse_level=0.0), "sparse_level"),
    (dict(sparse_level=float("nan")), "sparse_level"),
    (dict(a_mu=1.0), "a_mu"),
    (dict(b_beta=0.0, prior="gamma"), "b_beta"),
    (dict(a_beta=0.9, prior="gg"), "a_beta"),
    (dict(b_mu=-1.0), "b_mu"),
    (dict(itr_max=0), "itr_max"),
    (dict(nu_A=-0.1), "nu_A"),
])
def test_refusals(change, message):
    args = dict(timestamps=[0.0, 1.0, 2.0], event_types=[1, 2, 1], Nh=2)
    args.update(change)
    with pytest.raises(ValueError, match=message):
        fit(args.pop("timestamps"), args.pop("event_types"), args.pop("Nh"), **args)


def test_accepted_edge_values():
    # eta below 1 is fine with the exponential decay; a gamma shape <= 1 is fine with the Gaussian prior
    fit([0.0, 1.0, 2.5], [1, 2, 1], 2, decayfunc="exp", eta=0.5, prior="gauss", a_mu=0.5, itr_max=2)
    r = fit([0.0, 1.0, 1.0, 2.5], ["b", "a", "a", "b"], 0, itr_max=2)
    assert r["event_list"] == ["a", "b"] and r["learned_params"]["qhist"].shape == (4, 0)
    assert np.allclose(r["learned_params"]["qself"][1:], 1.0)


def test_an_impossible_history_is_a_memory_error_naming_nh():
    with pytest.raises(MemoryError, match=r"Nh=1099511627776"):
        fit([0.0, 1.0, 2.0], [1, 2, 1], 2 ** 40)
    with pytest.raises(MemoryError, match=r"Nh=%d" % (2 ** 62)):
        fit([0.0, 1.0, 2.0], [1, 2, 1], 2 ** 62)
