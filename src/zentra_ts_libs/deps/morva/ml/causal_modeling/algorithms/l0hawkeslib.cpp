// The sparse Hawkes fitting library: one operation, L0HawkesNh, that fits a multivariate
// Hawkes process with a history of Nh event instances and an L0 prior on the impact matrix
// (the MM iterations of src/zentra/hawkes/l0_hawkes, run without the GIL) and answers the
// result dictionary of the causal estimator.
//
// Event types are indexed in ascending order of their distinct values (numpy's unique), and
// `event_list` lists them in that order; the estimator builds its variable names the same way.
#include <cmath>
#include <limits>
#include <stdexcept>

#include "zentra/hawkes/l0_hawkes.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zh = zentra::hawkes;

namespace {

std::string text_of(py::handle v) { return py::repr(v).cast<std::string>(); }

// Converts with Python's float(), so numpy scalars and other objects that define the conversion
// pass; a failure becomes a TypeError that names the argument and is chained to the original
// error.
double as_double(py::handle v, const char *name) {
    try {
        return py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>();
    } catch (py::error_already_set &e) {
        zp::raise_from(e, PyExc_TypeError, std::string(name) + " must be a real number, got " + text_of(v));
    }
}

std::int64_t as_int(py::handle v, const char *name) {
    // PyNumber_Index takes only true integers: 3 and a numpy int64 pass, while 3.0 is refused
    // instead of being truncated silently.
    PyObject *i = PyNumber_Index(v.ptr());
    if (!i) {
        // The default constructor takes over the pending Python error and clears the indicator, so
        // it can serve as the cause of the new TypeError.
        py::error_already_set e;
        zp::raise_from(e, PyExc_TypeError, std::string(name) + " must be an integer, got " + text_of(v));
    }
    py::object io = py::reinterpret_steal<py::object>(i);
    int overflow = 0;
    // A value outside 64 bits is reported through `overflow` (1 or -1) with no Python error set,
    // so the flag has to be checked before x means anything.
    const long long x = PyLong_AsLongLongAndOverflow(io.ptr(), &overflow);
    if (overflow != 0) zp::raise(PyExc_ValueError, std::string(name) + " is out of range: " + text_of(v));
    return x;
}

zh::Decay decay_of(py::handle v) {
    if (py::isinstance<py::str>(v)) {
        // substr(0, 3) also accepts strings shorter than three characters, the empty one included;
        // they match neither name and reach the ValueError below. "Power-law" becomes "pow" and
        // selects the power decay.
        std::string s = v.cast<std::string>().substr(0, 3);
        // The cast to unsigned char is required because std::tolower is undefined for negative
        // char values, which bytes of non-ASCII text can be.
        for (char &ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (s == "pow") return zh::Decay::power;
        if (s == "exp") return zh::Decay::exponential;
    }
    zp::raise(PyExc_ValueError,
              "decayfunc must be 'power' or 'exponential' (its first three letters count, in any case), got " +
                  text_of(v));
}

// Unlike the decay name, the prior must match in full and in case: "Gauss" is refused.
zh::Prior prior_of(py::handle v) {
    if (py::isinstance<py::str>(v)) {
        const std::string s = v.cast<std::string>();
        if (s == "gauss") return zh::Prior::gauss;
        if (s == "gamma") return zh::Prior::gamma;
        if (s == "gg") return zh::Prior::gg;
    }
    zp::raise(PyExc_ValueError, "prior must be 'gauss', 'gamma' or 'gg', got " + text_of(v));
}

// Copies a flat row-major vector into a new C-ordered array, so element (r, c) comes from v[r *
// cols + c]. The sizes are not compared: v must hold exactly rows * cols values.
py::array_t<double> matrix(const std::vector<double> &v, std::size_t rows, std::size_t cols) {
    py::array_t<double> a({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
    std::copy(v.begin(), v.end(), a.mutable_data());
    return a;
}

py::array_t<double> vector_array(const std::vector<double> &v) {
    py::array_t<double> a(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), a.mutable_data());
    return a;
}

// qhist, (N + 1) x Nh doubles: refused with MemoryError naming Nh and the size when it
// cannot be had (Nh None means N, which makes it quadratic in the stream length).
py::array_t<double> allocate_qhist(std::size_t rows, std::size_t Nh) {
    // The largest count of doubles whose byte size still fits numpy's signed size type. Dividing
    // it by Nh below tests the product without computing it, so the test itself cannot overflow;
    // Nh = 0 is left out to avoid a division by zero.
    const std::size_t limit = static_cast<std::size_t>(std::numeric_limits<py::ssize_t>::max()) / sizeof(double);
    auto refuse = [&](const std::string &why) {
        // Computed in long double because this path also reports sizes that do not fit an integer.
        // For 1000000 rows and Nh = 999999 the text reads 8e+12 bytes.
        const long double bytes = static_cast<long double>(rows) * static_cast<long double>(Nh) * sizeof(double);
        char size[64];
        std::snprintf(size, sizeof size, "%.4Lg", bytes);
        zp::raise(PyExc_MemoryError, "qhist of " + std::to_string(rows) + " x " + std::to_string(Nh) +
                                         " doubles (" + size + " bytes) for Nh=" + std::to_string(Nh) +
                                         " cannot be allocated" + why);
    };
    if (Nh != 0 && rows > limit / Nh) refuse(": the size exceeds the address space");
    try {
        return py::array_t<double>({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(Nh)});
    } catch (py::error_already_set &e) {
        // Only a failed allocation is turned into the message that names Nh; every other Python
        // error goes on unchanged.
        if (!e.matches(PyExc_MemoryError)) throw;
    } catch (const std::bad_alloc &) {
    }
    refuse("");
    return {};  // not reached: refuse raises
}

py::object fit(py::object timestamps, py::object event_types, py::object Nh_arg, py::object sparse_level,
               py::object decayfunc, py::object prior, py::object itr_max, py::object err_threshold,
               py::object reporting_interval, py::object nu_mu, py::object nu_beta, py::object nu_A,
               py::object epsilon, py::object a_mu, py::object b_mu, py::object a_beta, py::object b_beta,
               py::object eta) {
    py::object np = zp::lib::numpy();
    // The fit reads the time stamps through a raw double pointer, so they must be float64 and
    // contiguous; a strided view or an integer array is converted here.
    py::array t = np.attr("ascontiguousarray")(timestamps, py::arg("dtype") = "float64");
    py::array types = np.attr("asarray")(event_types);
    if (t.ndim() != 1) zp::raise(PyExc_ValueError, "timestamps must be one-dimensional, got " + std::to_string(t.ndim()) + " dimensions");
    if (types.ndim() != 1)
        zp::raise(PyExc_ValueError, "event_types must be one-dimensional, got " + std::to_string(types.ndim()) + " dimensions");
    const std::size_t n_events = static_cast<std::size_t>(t.shape(0));
    if (static_cast<std::size_t>(types.shape(0)) != n_events)
        zp::raise(PyExc_ValueError, "timestamps and event_types differ in length: " + std::to_string(n_events) +
                                        " and " + std::to_string(types.shape(0)));

    // Every option is converted before any of them is checked for range, so a wrong type is
    // reported ahead of a wrong value.
    zh::FitOptions o;
    o.decay = decay_of(decayfunc);
    o.prior = prior_of(prior);
    o.sparse_level = as_double(sparse_level, "sparse_level");
    o.itr_max = as_int(itr_max, "itr_max");
    o.err_threshold = as_double(err_threshold, "err_threshold");
    o.reporting_interval = as_int(reporting_interval, "reporting_interval");
    o.nu_mu = as_double(nu_mu, "nu_mu");
    o.nu_beta = as_double(nu_beta, "nu_beta");
    o.nu_A = as_double(nu_A, "nu_A");
    o.epsilon = as_double(epsilon, "epsilon");
    o.a_mu = as_double(a_mu, "a_mu");
    o.b_mu = as_double(b_mu, "b_mu");
    o.a_beta = as_double(a_beta, "a_beta");
    o.b_beta = as_double(b_beta, "b_beta");
    o.eta = as_double(eta, "eta");

    std::int64_t Nh = 0;
    // The last of n events has n - 1 predecessors, so 5 events give Nh = 4 and a 5 x 4 qhist. The
    // test for zero events keeps the unsigned count from being decremented below 0.
    if (Nh_arg.is_none()) Nh = n_events > 0 ? static_cast<std::int64_t>(n_events) - 1 : 0;
    else Nh = as_int(Nh_arg, "Nh");
    if (Nh < 0) zp::raise(PyExc_ValueError, "Nh must be at least 0 (or None for every earlier event), got " + std::to_string(Nh));

    // Options and time stamps are checked before qhist is allocated, so bad input gives a
    // ValueError and not a MemoryError from a large Nh.
    try {
        zh::check_options(o);
        zh::check_timestamps(t.unchecked<double, 1>().data(0), n_events);
    } catch (const std::invalid_argument &e) {
        zp::raise(PyExc_ValueError, e.what());
    }

    // The inverse gives each event the index of its type in the sorted distinct values: types b,
    // a, b give the list [a, b] and the indices 1, 0, 1.
    py::tuple uniq = np.attr("unique")(types, py::arg("return_inverse") = true);
    py::object event_list = uniq[0].attr("tolist")();
    // The inverse is flattened and cast to int64 because the fit walks it through a raw int64
    // pointer, one entry per event.
    py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> index(
        uniq[1].attr("reshape")(-1).attr("astype")("int64"));
    const std::size_t K = static_cast<std::size_t>(py::len(event_list));

    py::array_t<double> qself(static_cast<py::ssize_t>(n_events));
    py::array_t<double> qhist = allocate_qhist(n_events, static_cast<std::size_t>(Nh));

    // Raw pointers are taken while the GIL is still held; the local arrays t, index, qself and
    // qhist own the buffers and must outlive the fit.
    const double *tp = t.unchecked<double, 1>().data(0);
    const std::int64_t *dp = index.data();
    double *qs = qself.mutable_data();
    double *qh = qhist.mutable_data();
    zh::FitResult r;
    // Carries the error text out of the block that runs without the GIL, because a Python
    // exception may be raised only once the GIL is held again.
    std::string failure;
    {
        ::zentra::py::WithoutGil nogil;
        // The fit calls this from code that runs without the GIL, so the GIL must be taken again
        // before anything is printed through Python.
        const zh::Reporter report = [](std::int64_t itr, double residual) {
            ::zentra::py::WithGil gil;
            char buf[96];
            std::snprintf(buf, sizeof buf, "iteration %lld: residual %.6e", static_cast<long long>(itr), residual);
            py::print(buf);
        };
        try {
            // The fit writes the self and history weights straight into the numpy buffers qs and
            // qh; the other results come back in r.
            r = zh::fit(tp, dp, n_events, K, static_cast<std::size_t>(Nh), o, qs, qh, report);
        } catch (const std::invalid_argument &e) {
            failure = e.what();
        }
    }
    if (!failure.empty()) zp::raise(PyExc_ValueError, failure);

    py::list loglik;
    for (double v : r.loglik) loglik.append(v);
    py::dict learned;
    learned["A"] = matrix(r.A, K, K);
    learned["A_epsilon"] = matrix(r.A_epsilon, K, K);
    learned["mu"] = vector_array(r.mu);
    learned["beta"] = vector_array(r.beta);
    learned["loglik"] = loglik;
    // These are the very arrays the fit filled, returned without a copy.
    learned["qself"] = qself;
    learned["qhist"] = qhist;

    // Holds the caller's own objects and not the converted doubles, apart from tau, which is
    // derived.
    py::dict regularizer;
    regularizer["sparse_level"] = sparse_level;
    // tau is the log-odds of sparse_level: 0.75 gives log(0.75 / 0.25) = log 3, about 1.0986, and
    // 0.5 gives 0.
    regularizer["tau"] = std::log(o.sparse_level / (1.0 - o.sparse_level));
    regularizer["prior"] = prior;
    regularizer["nu_mu"] = nu_mu;
    regularizer["nu_beta"] = nu_beta;
    regularizer["nu_A"] = nu_A;
    regularizer["epsilon"] = epsilon;
    regularizer["a_mu"] = a_mu;
    regularizer["b_mu"] = b_mu;
    regularizer["a_beta"] = a_beta;
    regularizer["b_beta"] = b_beta;

    py::dict training;
    training["timestamps"] = timestamps;
    training["event_types"] = event_types;

    py::dict result;
    result["event_list"] = event_list;
    result["learned_params"] = learned;
    result["regularizer_params"] = regularizer;
    result["training_data"] = training;
    return result;
}

}  // namespace

// The defaults live in the signature text alone, since fit itself declares none. Its names must
// stay in the order of fit's parameters, and Nh has no default, so None has to be passed
// explicitly.
ZENTRA_MODULE(m) {
    m.doc() = "The sparse multivariate Hawkes fitting library of the causal estimator L0HawkesNh.";
    zp::def(m, "L0HawkesNh",
            "(timestamps, event_types, Nh, *, sparse_level=0.75, decayfunc='power', prior='gg', itr_max=50, "
            "err_threshold=0.0001, reporting_interval=10, nu_mu=0.1, nu_beta=0.1, nu_A=0.1, epsilon=0.01, "
            "a_mu=1.001, b_mu=0.01, a_beta=1.01, b_beta=0.01, eta=2)",
            fit,
            "Fits a multivariate Hawkes process with a history of Nh event instances (None: every earlier "
            "event) and an L0 prior on the impact matrix by MM iterations, and returns the result dictionary: "
            "event_list (the distinct event types in ascending order: index i of every per-type array), "
            "learned_params (A, A_epsilon, mu, beta, loglik, qself, qhist), regularizer_params and "
            "training_data (timestamps and event_types as passed). timestamps must be finite and "
            "non-decreasing, span a positive time and number at least two; a residual line is printed every "
            "reporting_interval iterations (none when it is 0 or less).");
}
