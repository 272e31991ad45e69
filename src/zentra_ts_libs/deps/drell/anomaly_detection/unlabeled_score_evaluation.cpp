// Judging an anomaly detector without labels: the excess-mass, mass-volume and AL
// level-set scores of its `predict` values on the rows and on points drawn uniformly
// around them, and a cross-validation driver over them.
//
// Every scorer draws its uniform points from numpy's process-wide generator and never
// seeds it: label-free scores (and model selection built on them) repeat only when the
// caller seeds that generator before each call.
#include <cmath>
#include <string>
#include <vector>

#include "zentra/anomaly/score_kernels.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace za = zentra::anomaly;

namespace {

const zp::LazyAttr kAuc{"sklearn.metrics", "auc"};
const zp::LazyAttr kKFold{"sklearn.model_selection", "KFold"};

// Settings of the driver's nested scorers.
constexpr std::int64_t kGenerated = 10000;
constexpr double kTMax = 0.9, kAlphaMin = 0.9, kAlphaMax = 0.999;


// The bounds may be scalars or arrays, since numpy broadcasts them against `size`: with size
// (10000, 3) a length-3 `low` gives each column its own bound, while a scalar applies to all three
// columns.
py::object draw_uniform(py::object low, py::object high, py::object size) {
    return zp::lib::numpy_random().attr("uniform")(low, high, size);
}

// The difference must offer numpy's `prod`, so the bounds have to be numpy arrays or numpy
// scalars; two plain Python floats raise AttributeError. Bounds [0, 0] and [2, 3] give 2 * 3 = 6,
// and scalar bounds give their plain difference.
py::object volume_of(py::object lim_inf, py::object lim_sup) {
    // PyNumber_Subtract hands back a new reference, or null with a Python error set. Stealing the
    // reference avoids a leak, and the check turns the null into a C++ exception before `prod` is
    // looked up on it.
    py::object diff = py::reinterpret_steal<py::object>(PyNumber_Subtract(lim_sup.ptr(), lim_inf.ptr()));
    if (!diff) throw py::error_already_set();
    return diff.attr("prod")();
}

// All entries of a `predict` result as float64, with its first dimension.
zp::f64_array flat_values(py::object result, py::ssize_t *first_dim = nullptr) {
    // The row count is read before flattening, which would lose it: a (50, 2) result gives 100
    // values but a first dimension of 50.
    if (first_dim) *first_dim = py::cast<py::ssize_t>(py::tuple(result.attr("shape"))[0]);
    return zp::as_f64(zp::np().attr("ravel")(result));
}


// ---------------------------------------------------------------- excess mass

py::object excess_mass(py::object clf, py::object X, py::object lim_inf, py::object lim_sup, py::object n_features,
                       py::object n_generated, py::object t_max) {
    py::object volume = volume_of(lim_inf, lim_sup);
    // Step and stop both scale with 1 / volume, so the grid has about 10000 levels whatever the
    // size of the box: a volume of 4 gives step 0.0025 and stop 25.
    py::object step = py::float_(0.01) / volume, stop = py::int_(100) / volume;
    // The grid is built before the draw, so a volume that arange cannot work with raises before
    // the global generator has advanced.
    zp::f64_array t = zp::as_f64(zp::np().attr("arange")(0, stop, step));
    // Drawing before either predict call keeps the points the same under a fixed seed, even for a
    // detector whose own predict uses numpy's global generator.
    py::object unif = draw_uniform(lim_inf, lim_sup, py::make_tuple(n_generated, n_features));
    py::ssize_t n_samples = 0;
    // The row count goes to the kernel separately from the number of values, so the two may differ
    // when predict returns more than one value per row.
    zp::f64_array s_x = flat_values(clf.attr("predict")(X), &n_samples);
    zp::f64_array s_u = flat_values(clf.attr("predict")(unif));
    const auto levels = static_cast<std::size_t>(t.size());
    if (levels == 0) zp::raise(PyExc_IndexError, "index 0 is out of bounds for axis 0 with size 0");
    // These conversions read Python objects and so must be done while the GIL is still held; the
    // block below works on the resulting plain doubles.
    const double vol = zp::as_real(volume, "volume_support"), generated = zp::as_real(n_generated, "n_generated");
    const double limit = zp::as_real(t_max, "t_max");
    zp::f64_array em = zp::new_f64({static_cast<py::ssize_t>(levels)});
    {
        ::zentra::py::WithoutGil release;
        // Without the GIL the kernel gets just numbers and raw buffers. The local arrays own those
        // buffers and outlive the call, and `em` is not visible to other threads yet.
        za::excess_mass_curve(s_x.data(), static_cast<std::size_t>(s_x.size()), static_cast<double>(n_samples),
                              s_u.data(), static_cast<std::size_t>(s_u.size()), generated, vol, t.data(), levels,
                              em.mutable_data());
    }
    // the area up to and including the first level where the curve has fallen to t_max,
    // or over all levels but the last when it never does
    std::ptrdiff_t amax = 0;
    // The scan runs from the lowest level up and stops at the first hit, so a later rise of the
    // curve does not matter. A NaN entry fails the comparison and is passed over.
    for (std::size_t i = 0; i < levels; ++i)
        if (em.data()[i] <= limit) {
            amax = static_cast<std::ptrdiff_t>(i);
            break;
        }
    // Turns the index into an exclusive slice end: a first hit at index 7 gives 8, so levels 0 to
    // 7 enter the area.
    amax += 1;
    // A value of 1 means the search ended at index 0, either because no level qualified or because
    // level 0 itself did. Both cases use the end -1, which keeps all levels but the last. A slice
    // of one point would not do, as sklearn's auc needs at least two and raises ValueError
    // otherwise.
    if (amax == 1) amax = -1;
    py::object head = py::slice(py::none(), py::int_(amax), py::none());
    // Both arrays are cut by the same slice, which keeps levels and curve values paired and of
    // equal length for auc.
    return kAuc()(t[head], em[head]);
}

// ---------------------------------------------------------------- mass volume

py::object mass_volume(py::object clf, py::object X, py::object lim_inf, py::object lim_sup, py::object n_features,
                       py::object n_generated, py::object alpha_min, py::object alpha_max) {
    // Unlike the grid of excess_mass, this one does not depend on the volume. If alpha_max is not
    // above alpha_min it is empty, and the auc call at the end raises ValueError.
    zp::f64_array axis_alpha = zp::as_f64(zp::np().attr("arange")(alpha_min, alpha_max, 0.0001));
    py::object volume = volume_of(lim_inf, lim_sup);
    py::object unif = draw_uniform(lim_inf, lim_sup, py::make_tuple(n_generated, n_features));
    zp::f64_array s_x = flat_values(clf.attr("predict")(X));
    zp::f64_array s_u = flat_values(clf.attr("predict")(unif));
    const auto n_x = static_cast<std::size_t>(s_x.size());
    // The kernel call below needs at least one row score, so an empty result stops here with an
    // IndexError.
    if (n_x == 0) zp::raise(PyExc_IndexError, "index -1 is out of bounds for axis 0 with size 0");
    const auto levels = static_cast<std::size_t>(axis_alpha.size());
    const double vol = zp::as_real(volume, "volume_support"), generated = zp::as_real(n_generated, "n_generated");
    zp::f64_array mv = zp::new_f64({static_cast<py::ssize_t>(levels)});
    bool complete;
    {
        ::zentra::py::WithoutGil release;
        // The kernel reports an unreachable level through its return value. The flag carries that
        // out of the block, because raising a Python exception needs the GIL back.
        complete = za::mass_volume_curve(s_x.data(), n_x, s_u.data(), static_cast<std::size_t>(s_u.size()), generated,
                                         vol, axis_alpha.data(), levels, mv.mutable_data());
    }
    // A single unreachable level discards the whole curve; no area over the remaining levels is
    // returned.
    if (!complete)
        zp::raise(PyExc_IndexError, "index -" + std::to_string(n_x + 1) + " is out of bounds for axis 0 with size " +
                    std::to_string(n_x) + ": a mass level lies above what the rows can reach");
    return kAuc()(axis_alpha, mv);
}

// ---------------------------------------------------------------- AL level sets

py::object level_set_volume(py::object clf, py::object X, std::int64_t d, py::object n_generated, py::object low,
                            py::object high, py::object volume, py::object alpha_min, py::object alpha_max) {
    // The columns are filled one by one, each by its own draw of n_generated values. For the same
    // seed this places the numbers differently from the single two-dimensional draw of the other
    // two scorers, so merging the loop into one call would change seeded scores.
    py::object U = zp::np().attr("zeros")(py::make_tuple(n_generated, d));
    py::object all = py::slice(py::none(), py::none(), py::none());
    // Bounds are looked up by column, so `low` and `high` need at least `d` entries; further
    // entries play no part in the draw.
    for (std::int64_t l = 0; l < d; ++l)
        U[py::make_tuple(all, l)] = draw_uniform(low[py::int_(l)], high[py::int_(l)], n_generated);
    zp::f64_array score_u = flat_values(clf.attr("predict")(U));
    py::object score_test = clf.attr("predict")(X);
    py::object alphas = zp::np().attr("arange")(alpha_min, alpha_max, 0.05);
    // Turns a mass level into a percentile of the row scores: alpha 0.9 becomes 10, the value that
    // about 90 percent of the rows reach or exceed. High predict values therefore count as inside
    // the level set, and a larger alpha gives a lower offset.
    py::object levels = py::int_(100) * (py::int_(1) - alphas);
    zp::f64_array offsets = zp::as_f64(zp::np().attr("percentile")(score_test, levels));
    const auto m = static_cast<std::size_t>(offsets.size());
    zp::f64_array vol_p = zp::new_f64({static_cast<py::ssize_t>(m)});
    {
        ::zentra::py::WithoutGil release;
        // `vol_p` first receives shares of the uniform points, one per offset; the loop after the
        // block turns them into volumes in place.
        za::shares_at_or_above(score_u.data(), static_cast<std::size_t>(score_u.size()), offsets.data(), m,
                               vol_p.mutable_data());
    }
    const double cube = zp::as_real(volume, "vol_tot_cube");
    // A share of 0.25 in a box of volume 6 becomes a level-set volume of 1.5.
    for (std::size_t j = 0; j < m; ++j) vol_p.mutable_data()[j] *= cube;
    // With the two levels of al_score this is one trapezoid: volumes 2 and 3 at 0.9 and 0.95 give
    // 0.05 * 2.5 = 0.125. A range that yields a single level, such as 0.9 to 0.94, makes auc raise
    // ValueError.
    return kAuc()(alphas, vol_p);
}

// ---------------------------------------------------------------- nested scorers

py::object em_score(py::object clf, py::object x) {
    // Without an axis numpy returns one scalar for the whole array. For columns spanning 0 to 1
    // and 0 to 100, both are sampled over 0 to 100 and the volume is 100.
    py::object lo = zp::np().attr("min")(x), hi = zp::np().attr("max")(x);
    // The column count comes from the second dimension, so the rows must be a two-dimensional
    // array; a flat one raises IndexError.
    py::object d = py::tuple(x.attr("shape"))[1];
    return excess_mass(clf, x, lo, hi, d, py::int_(kGenerated), py::float_(kTMax));
}

// Same box as em_score. The two results point in opposite directions: a better detector has a
// larger excess mass but a smaller mass volume, so a selection must know which score it compares.
py::object mv_score(py::object clf, py::object x) {
    py::object lo = zp::np().attr("min")(x), hi = zp::np().attr("max")(x);
    py::object d = py::tuple(x.attr("shape"))[1];
    return mass_volume(clf, x, lo, hi, d, py::int_(kGenerated), py::float_(kAlphaMin), py::float_(kAlphaMax));
}

// The box of the nested AL scorer: each column's minimum and maximum over the rows.
py::object al_score(py::object clf, py::object x) {
    // One constant column makes the volume 0, which scales every level-set volume to 0, so the
    // score is 0 whatever the detector predicts.
    const auto d = py::cast<std::int64_t>(py::tuple(x.attr("shape"))[1]);
    py::object lo = zp::np().attr("min")(x, py::arg("axis") = 0), hi = zp::np().attr("max")(x, py::arg("axis") = 0);
    py::object volume = volume_of(lo, hi);
    return level_set_volume(clf, x, d, py::int_(kGenerated), lo, hi, volume, py::float_(kAlphaMin),
                            py::float_(kAlphaMax));
}

py::dict cross_val_score(py::object clf, py::object X, py::object y, py::object groups, py::object cv,
                         py::object scoring, py::object return_train_score, py::object verbose) {
    // The scorer is chosen before any split or fit, so an unsupported name fails without touching
    // `clf`.
    py::object (*scorer)(py::object, py::object) = nullptr;
    if (zp::py_eq(scoring, py::str("em_score")))
        scorer = em_score;
    else if (zp::py_eq(scoring, py::str("mv_score")))
        scorer = mv_score;
    else if (zp::py_eq(scoring, py::str("al_score")))
        scorer = al_score;
    else
        zp::raise(PyExc_Exception, "scorer not supported");
    // The folds are row positions. Indexing a DataFrame with them would select columns, hence the
    // plain array.
    if (zp::lib::is_data_frame(X)) X = X.attr("values");
    // The type test is exact, so subclasses such as bool, and numpy integers, are not taken as
    // fold counts; they reach the `split` call below and fail there.
    if (cv.is_none() || Py_IS_TYPE(cv.ptr(), &PyLong_Type)) {
        // None and 0 are both false and become 5. A cv of 1 is passed on, and KFold rejects it
        // with ValueError.
        py::object k = zp::py_truth(cv) ? cv : py::int_(5);
        cv = kKFold()(py::arg("n_splits") = k);
    }
    py::list test_score, fit_time, score_time;
    py::object clock = zentra::py::import_module("time").attr("time");
    // The splitter receives the rows alone, so one whose split also requires labels, such as
    // StratifiedKFold, raises TypeError here.
    for (py::handle fold : cv.attr("split")(X)) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(fold);
        py::object train = X[pair[0]], test = X[pair[1]];
        py::object start = clock();
        // Each fold refits the caller's object, which is left fitted on the last fold's training
        // rows, not on all rows.
        clf.attr("fit")(train);
        fit_time.append(clock() - start);
        // The clock restarts so that score_time leaves out the fit. It does cover drawing the
        // uniform points and both predict calls.
        start = clock();
        test_score.append(scorer(clf, test));
        score_time.append(clock() - start);
    }
    py::dict out;
    out["test_score"] = test_score;
    out["fit_time"] = fit_time;
    out["score_time"] = score_time;
    return out;
}

// ---------------------------------------------------------------- factory scorers

// A scorer made by a factory: a callable that keeps the factory's arguments (the objects
// themselves) and pickles as the factory call that made it.
struct ScorerKind {
    const char *class_name, *scorer_name, *factory, *factory_sig;
    // Names of the kept arguments, in the order of `factory_sig`: `__reduce__` passes them back by
    // position, so a different order would swap arguments on unpickling. The pointers are copied,
    // not the text, so they must be string literals or live as long as the module.
    std::vector<const char *> fields;
    py::object (*run)(py::handle self, py::object clf, py::object X);
    const char *doc;
};

// The run functions read the arguments from the instance on each call rather than keeping their
// own copies.
py::object field(py::handle self, const char *name) { return py::reinterpret_borrow<py::object>(self).attr(name); }

py::object run_em(py::handle s, py::object clf, py::object X) {
    return excess_mass(clf, X, field(s, "lim_inf"), field(s, "lim_sup"), field(s, "n_features"),
                       field(s, "n_generated"), field(s, "t_max"));
}

py::object run_mv(py::handle s, py::object clf, py::object X) {
    return mass_volume(clf, X, field(s, "lim_inf"), field(s, "lim_sup"), field(s, "n_features"),
                       field(s, "n_generated"), field(s, "alpha_min"), field(s, "alpha_max"));
}

py::object run_al(py::handle s, py::object clf, py::object X) {
    py::object range = field(s, "X_range");
    const std::int64_t d = zp::as_integer(field(s, "n_features"), "n_features");
    py::object all = py::slice(py::none(), py::none(), py::none());
    // For X_range [[0, 0], [2, 3]] the row difference is [2, 3] and the volume 6. `X_range` must
    // be a numpy array, as the tuple indexing of the next line does not work on nested lists.
    py::object volume = zp::np().attr("prod")(range[py::int_(1)] - range[py::int_(0)]);
    py::object low = range[py::make_tuple(0, all)], high = range[py::make_tuple(1, all)];
    return level_set_volume(clf, X, d, field(s, "n_generated"), low, high, volume, field(s, "alpha_min"),
                            field(s, "alpha_max"));
}

// Builds one scorer class and the module function that creates its instances. `kind` is a
// temporary of the module init, so the lambdas capture copies of what they need, not a reference
// to it.
void define_factory(py::module_ &m, const ScorerKind &kind) {
    zp::ClassBuilder c(m, kind.class_name, {}, kind.doc);
    std::string init_sig = "(self";
    for (const char *f : kind.fields) init_sig += std::string(", ") + f;
    init_sig += ")";
    c.init(init_sig);
    const std::string name = kind.scorer_name;
    c.attr("__name__", py::str(name));
    auto run = kind.run;
    c.def("__call__", "(self, clf, X, y_true=None)",
          [run](py::object self, py::object clf, py::object X, py::object y_true) { return run(self, clf, X); },
          "The score of the fitted `clf` on the rows `X` (`y_true` is ignored).");
    const std::vector<const char *> fields = kind.fields;
    const std::string factory = kind.factory;
    py::module_ mod = m;
    c.def(
        "__reduce__", "(self)",
        [fields, factory, mod](py::object self) {
            py::list args;
            for (const char *f : fields) args.append(self.attr(f));
            // The factory is looked up on the module by name when pickling happens, so
            // `kind.factory` must match the name it is registered under below.
            return py::make_tuple(mod.attr(factory.c_str()), py::tuple(args));
        },
        "Pickles as the factory call with the kept arguments.");
    // The class has to be finished first, because the factory lambda captures it and calls it to
    // make instances.
    py::object cls = c.finish();
    zp::def(
        m, kind.factory, kind.factory_sig,
        [cls](zp::Args &a) {
            py::list args;
            // Arguments are forwarded by position, which ties the order of `factory_sig` to the
            // order of `fields` in the class's init.
            for (size_t i = 0; i < a.size(); ++i) args.append(a[i]);
            return cls(*py::tuple(args));
        },
        std::string("Returns the scorer `") + kind.scorer_name + "` (called as scorer(clf, X, y_true=None)) that "
            "keeps these arguments (the objects themselves) and uses them on every call.");
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Label-free scores of anomaly detectors (excess mass, mass volume, AL level sets) and their "
              "cross-validation. The scorers draw from numpy's global generator without seeding it.";

    zp::def(m, "unsupervised_anomaly_cross_val_score",
            "(clf, X, y=None, groups=None, cv=None, scoring='em_score', return_train_score=False, verbose=0)",
            cross_val_score,
            "Cross-validates the detector `clf` without labels and returns {\"test_score\", \"fit_time\", "
            "\"score_time\"}: one entry per fold. `cv` None or a plain integer k makes KFold(n_splits=k or 5) "
            "(contiguous folds, so None and 0 give 5); any other value is a splitter whose split(X) is used. "
            "The same `clf` (not a copy) is fitted on each fold's training rows and scored on its held-out rows "
            "with `scoring`: \"em_score\" (excess mass up to the level 0.9), \"mv_score\" (mass volume over the "
            "levels 0.9 to 0.999) or \"al_score\" (AL volume at the levels 0.9 and 0.95), each from 10000 "
            "uniform points; any other scoring raises \"scorer not supported\". The box of em_score and "
            "mv_score is the overall minimum to maximum of the rows, every column sampled over it, and its "
            "volume is that single range (not raised to the column count); the box of al_score is each "
            "column's own minimum and maximum of the rows, its volume their product. Constant rows give "
            "em_score a zero volume, and numpy's arange then fails. `y`, `groups`, `return_train_score` and "
            "`verbose` are ignored. The points come from numpy's unseeded global generator: seed it for "
            "repeatable scores.");

    define_factory(m, {"_EMScorer", "EM_score", "EM_score_parameter",
                       "(lim_inf, lim_sup, n_features, n_generated, t_max)",
                       {"lim_inf", "lim_sup", "n_features", "n_generated", "t_max"}, run_em,
                       "The excess-mass scorer of EM_score_parameter: the area under the excess-mass curve of "
                       "the detector's predict values up to the level where it falls to `t_max`, from "
                       "`n_generated` points drawn uniformly in the box [lim_inf, lim_sup) (numpy arrays; the "
                       "volume is the product of their differences)."});
    define_factory(m, {"_MVScorer", "MV_score", "MV_score_parameter",
                       "(lim_inf, lim_sup, n_features, n_generated, alpha_min, alpha_max)",
                       {"lim_inf", "lim_sup", "n_features", "n_generated", "alpha_min", "alpha_max"}, run_mv,
                       "The mass-volume scorer of MV_score_parameter: the area under the mass-volume curve over "
                       "the levels alpha_min, alpha_min + 0.0001, ... below alpha_max, from `n_generated` points "
                       "drawn uniformly in the box [lim_inf, lim_sup)."});
    // Its instances carry the name "compute_scores", which does not follow the pattern of the
    // other two kinds; code that looks scorers up by name has to use it as it stands.
    define_factory(m, {"_ALScorer", "compute_scores", "AL_score_parameter",
                       "(X_range, n_features, n_generated, alpha_min, alpha_max)",
                       {"X_range", "n_features", "n_generated", "alpha_min", "alpha_max"}, run_al,
                       "The AL scorer of AL_score_parameter: the area under the volumes of the detector's "
                       "upper level sets at the mass levels alpha_min, alpha_min + 0.05, ... below alpha_max, "
                       "from `n_generated` points drawn in the first `n_features` columns of the box `X_range` "
                       "(row 0 lower, row 1 upper bounds; the volume multiplies all its columns' widths)."});
}
