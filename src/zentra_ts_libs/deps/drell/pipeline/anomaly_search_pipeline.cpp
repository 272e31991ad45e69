// The anomaly-model search: a search pipeline whose paths are anomaly detectors, searched
// without labels (label-free cross-validation, thresholds from the winner's training
// scores) or against labelled validation rows (a predefined train/validation split, the
// thresholds of the anomaly score evaluator); and the threshold methods that turn a
// vector of anomaly scores into one cut value, which the other anomaly pipelines call on
// a fresh AnomalyPipeline.  The threshold arithmetic is the kernels of
// zentra/anomaly/thresholds, run without the GIL.
#include <cctype>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "zentra/anomaly/thresholds.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/type_check.hpp"
#include "zentra/py/workers.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace za = zentra::anomaly;

namespace {

// Searches for the best anomaly detector and turns its scores into -1/1 labels by comparing them
// with stored thresholds. execute picks the mode: without validation data the search core ranks
// candidates label-free and thresholds come from the winner's training scores; with it, training
// and validation rows are stacked, ranked on one predefined split, and an evaluator supplies the
// thresholds. best_estimator, the evaluator and the thresholds live as attributes on the Python
// instance, and predict needs both a best estimator and thresholds. The threshold methods prepare
// arrays under the GIL and run the numeric kernels without it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// These are the names Python gives to double-underscore attributes of a class AnomalyPipeline.
// Access through attr() does no such mangling, so the long form has to be spelled out here.
constexpr const char *kScorerObj = "_AnomalyPipeline__anomaly_scorer_obj";
constexpr const char *kBestThresholds = "_AnomalyPipeline__best_thresholds";
constexpr const char *kScoringDocs = "https://scikit-learn.org/stable/modules/model_evaluation.html";

// Library objects are named here and fetched where they are used: in kKMeans()(...) the first call
// yields the class and the second one calls it.
const zp::LazyAttr kMakeScorer{"sklearn.metrics", "make_scorer"};
const zp::LazyAttr kGetScorer{"sklearn.metrics", "get_scorer"};
const zp::LazyAttr kGetScorerNames{"sklearn.metrics", "get_scorer_names"};
const zp::LazyAttr kPredefinedSplit{"sklearn.model_selection", "PredefinedSplit"};
const zp::LazyAttr kKMeans{"sklearn.cluster", "KMeans"};
const zp::LazyAttr kIntCastingNaN{"pandas.errors", "IntCastingNaNError"};
const zp::LazyAttr kIsOutlierDetector{"sklearn.base", "is_outlier_detector"};

// Looks up names of this module by string. The module block binds it before any function below can
// run.
zp::Globals G;

// Results go out as numpy float64 scalars, not Python floats, so callers can use numpy's
// attributes and methods on them.
py::object f64(double v) { return zp::np().attr("float64")(v); }
py::object logger() { return G("LOGGER"); }
py::object core_class() { return G("DRELLPipeline"); }
bool is_pandas(py::handle obj) { return zp::lib::is_data_frame(obj) || zp::lib::is_series(obj); }

// ---- score vectors --------------------------------------------------------------------

// The scores of a threshold method as one flat float64 vector, all values pooled: a view
// when the input is one already, else a converted copy; the caller's array is never written.
zp::f64_array flat_scores(py::handle x, const char *method) {
    // asarray accepts lists and pandas objects as well as arrays, and does not copy an input that
    // is already an array.
    py::array arr = zp::np().attr("asarray")(x);
    const char kind = arr.dtype().kind();
    // Object arrays are converted element by element: [1, None] becomes [1.0, NaN], while text
    // that is not a number raises.
    if (kind == 'O') {
        // The conversion yields a new array, so the caller's object array stays as it was.
        arr = zp::np().attr("asarray")(arr, py::arg("dtype") = zp::np().attr("float64"));
    } else if (kind != 'f' && kind != 'i' && kind != 'u' && kind != 'b') {
        // Strings, dates and complex numbers end here with the method named, before any arithmetic
        // can fail less clearly.
        zp::raise(PyExc_TypeError, std::string(method) + "(): the scores must be real numbers, not an array of dtype " +
                                       py::str(arr.dtype()).cast<std::string>());
    }
    return zp::as_f64(zp::np().attr("ravel")(arr));
}

// The span points into the array's buffer and owns nothing, so the array must stay alive for as
// long as the span is used.
za::Scores span_of(const zp::f64_array &a) { return {a.data(), static_cast<std::size_t>(a.size())}; }

// Runs a kernel without the GIL and returns its plain double. The callable must not touch Python
// objects; callers prepare the array before and wrap the number with f64 after.
template <class F>
double released(F &&f) {
    ::zentra::py::WithoutGil release;
    return f();
}

// The labels of `scores` paired by position when the scores carry no index of their own
// (an array): a pandas object's labels would otherwise be matched to the scores' row
// numbers by index label, and a list has no shape.
py::object positional_labels(py::handle scores, py::object labels) {
    // Pandas scores keep the labels as they came, so matching by index label stays possible there;
    // None is passed on untouched.
    if (is_pandas(scores) || labels.is_none()) return labels;
    return zp::np().attr("asarray")(labels);
}

// ---- module function ---------------------------------------------------------------

py::object custom_loss_func(py::object ground_truth, py::object predictions) {
    py::object evaluator = G("AnomalyScoreEvaluator")("average", "anomaly_f1", 5, 0.5);
    // The argument order swaps: a scikit-learn scorer passes the truth first, the evaluator takes
    // the scores first.
    return evaluator.attr("score")(predictions, positional_labels(predictions, ground_truth));
}

// ---- thresholds storage ------------------------------------------------------------

void set_best_thresholds(py::object self, py::object best_thresholds) {
    const char *text = "best_threshold should be None or numpy.ndarray of int/float";
    if (!best_thresholds.is_none()) {
        if (!py::isinstance<py::array>(best_thresholds)) zp::raise(PyExc_TypeError, text);
        // An empty array is refused because predict would have nothing to compare a score with.
        if (py::array(best_thresholds).size() < 1) zp::raise(PyExc_TypeError, text);
        // tolist turns numpy scalars into Python numbers, which the type checks below recognise.
        // Rows of a two-dimensional array become lists and are refused as elements.
        py::object items = best_thresholds.attr("tolist")();
        if (!PyList_Check(items.ptr())) zp::raise(PyExc_TypeError, text);  // a zero-dimensional array
        // A bool counts as an int in this check, since Python's bool derives from int.
        for (py::handle v : items)
            if (!PyLong_Check(v.ptr()) && !PyFloat_Check(v.ptr())) zp::raise(PyExc_TypeError, text);
    }
    // The store comes after all the checks, which is what keeps the earlier thresholds when an
    // input is refused.
    self.attr(kBestThresholds) = best_thresholds;
}
// The method is a constant so that C++ code can call it directly and the module block can register
// the same object on the class.
const zp::Method kSetBestThresholds{
    "set_best_thresholds", "(self, best_thresholds)", set_best_thresholds,
    "Stores the thresholds that predict compares against: None, or a non-empty one-dimensional numpy array "
    "of ints or floats (NaN included), kept as given (no copy). Anything else raises TypeError and keeps the "
    "stored thresholds."};

py::object get_best_thresholds(py::object self) { return self.attr(kBestThresholds); }
const zp::Method kGetBestThresholds{"get_best_thresholds", "(self)", get_best_thresholds,
                                    "The stored thresholds (None when none are set)."};

// ---- scoring -------------------------------------------------------------------------

void set_scoring(py::object self, py::object scoring, py::object method, py::object metric, py::object topk,
                 py::object validation) {
    // The core's function is taken from the class and given self explicitly; calling set_scoring
    // on the instance would come back here.
    py::object core_set = core_class().attr("set_scoring");
    if (zp::py_truth(scoring)) {
        // The evaluator is dropped together with its scorer. score and execute test this attribute
        // for None, so an old one would still drive the thresholds of a search that ranks by
        // something else.
        self.attr(kScorerObj) = py::none();
        core_set(self, scoring);
        return;
    }
    // The evaluator is stored on the instance while the scorer wraps the module's
    // custom_loss_func, which builds an evaluator of its own. The two share no state.
    self.attr(kScorerObj) = G("AnomalyScoreEvaluator")(method, metric, topk, validation);
    // greater_is_better=True keeps the sign of the measure, so the search maximises it.
    core_set(self, kMakeScorer()(G("custom_loss_func"), py::arg("greater_is_better") = true));
}
const zp::Method kSetScoring{
    "set_scoring",
    "(self, scoring=None, scoring_method='average', scoring_metric='anomaly_f1', scoring_topk_param=5, "
    "score_validation=0.5)",
    set_scoring,
    "With a `scoring` that tests true (a scorer name, a label-free measure name such as \"em_score\", a "
    "callable scorer), stores it unchanged and drops the anomaly score evaluator. Otherwise holds a new "
    "AnomalyScoreEvaluator(scoring_method, scoring_metric, scoring_topk_param, score_validation) and makes "
    "the anomaly scorer, make_scorer(custom_loss_func, greater_is_better=True), the scoring.\n\n"
    "The evaluator's settings shape the thresholds derived after a search, not the ranking: during the search "
    "every candidate is ranked by custom_loss_func, the average anomaly F1 measure of a default evaluator."};

// ---- statistics of the best model's training scores ---------------------------------

py::object train_and_score(py::object self, py::object trainX) {
    // The None test comes first so that truth is not asked of a value known to be absent. An
    // estimator that tests false, such as an empty pipeline, is refused as well.
    py::object best = self.attr("best_estimator");
    if (best.is_none() || !zp::py_truth(best)) zp::raise(PyExc_Exception, "best_estimator not found. Please execute the pipeline.");
    // The stored estimator itself is refitted, not a clone, so after this call best_estimator
    // carries the fit on trainX.
    best.attr("fit")(trainX);
    return best.attr("predict")(trainX);
}
const zp::Method kTrainAndScore{
    "_train_and_score", "(self, trainX)", train_and_score,
    "Fits best_estimator on trainX (no target) and returns its predict output for trainX unchanged."};

// The training scores as an n x k float64 table, with the checks of the statistical rules.
zp::f64_array score_table(py::object S) {
    // Converting to float64 here lets integer and object scores share the rest of the checks;
    // values that cannot be converted raise.
    py::array arr = zp::np().attr("asarray")(S, py::arg("dtype") = zp::np().attr("float64"));
    if (arr.ndim() == 1) {
        // A vector becomes a table of one column, so the kernels below have to deal with one
        // layout.
        arr = arr.attr("reshape")(-1, 1);
        zp::f64_array flat = zp::as_f64(arr);
        // Output made of two values, such as -1 and 1, is taken for labels. A constant vector has
        // one distinct value and is refused too. Tables with two dimensions skip this test.
        if (za::distinct_values(span_of(flat), 2) <= 2)
            zp::raise(PyExc_Exception, "Seems like anomaly score is label not a real value");
    } else if (arr.ndim() != 2) {
        zp::raise(PyExc_ValueError, "the anomaly scores must be one- or two-dimensional, got " +
                                        std::to_string(arr.ndim()) + " dimensions");
    }
    // The row count is read after the reshape, so it holds for vectors and tables alike: 5 rows
    // are refused and 6 accepted.
    if (arr.shape(0) < 6) zp::raise(PyExc_Exception, "Cannot Generate Statistics for single record, requiered atleast 6 records");
    return zp::as_f64(arr);
}

py::tuple score_statistics(py::object self, py::object trainX, py::object robust) {
    // This refits the best estimator, so a caller that needs both statistics and scores should not
    // expect the model to stay untouched in between.
    py::object S = kTrainAndScore(self, trainX);
    zp::f64_array table = score_table(S);
    const auto n = static_cast<std::size_t>(table.shape(0)), k = static_cast<std::size_t>(table.shape(1));
    // One location per column. The spread vector is filled in the mean case; the robust kernel
    // returns a single spread for all columns instead.
    std::vector<double> location(k), spread(k);
    double mad = kNaN;
    const bool robust_stats = zp::py_truth(robust);
    {
        ::zentra::py::WithoutGil release;
        // The kernels read the table's raw buffer and write into plain vectors, so no Python
        // object is touched while the GIL is released. `table` outlives the block.
        if (robust_stats)
            mad = za::column_medians_and_spread(table.data(), n, k, location.data());
        else
            za::column_mean_std(table.data(), n, k, location.data(), spread.data());
    }
    py::list first, second;
    for (double v : location) first.append(py::float_(v));
    // The lengths of the two lists can differ: three columns give three medians but one spread.
    // Callers that pair them stop at the shorter list.
    if (robust_stats)
        second.append(py::float_(mad));
    else
        for (double v : spread) second.append(py::float_(v));
    return py::make_tuple(first, second);
}
const zp::Method kScoreStatistics{
    "generate_base_anomaly_score_statistics", "(self, trainX, robust=False)", score_statistics,
    "Fits best_estimator on trainX once (_train_and_score) and returns statistics of its scores as two plain "
    "lists of floats: (column means, column population deviations), both ignoring NaN; or with `robust` "
    "(column medians, [the median over the rows of the squared distances to the column medians]). "
    "One-dimensional scores with at most two distinct values, and fewer than 6 rows, are refused."};

// ---- Grubbs test -----------------------------------------------------------------------

py::tuple grubbs_stat(py::object, py::object y) {
    zp::f64_array v = flat_scores(y, "_grubbs_stat");
    // Tested before the kernel runs, since an empty vector has neither a mean nor a farthest
    // value.
    if (v.size() == 0) zp::raise(PyExc_ValueError, "zero-size array to reduction operation maximum which has no identity");
    za::GrubbsStat s{};
    {
        ::zentra::py::WithoutGil release;
        s = za::grubbs_stat(span_of(v));
    }
    // For [1, 1, 1, 5] the mean is 2 and the population deviation sqrt(3), so the farthest value
    // is 5 and the result is (about 1.732, 3).
    return py::make_tuple(f64(s.g), py::int_(s.index));
}
const zp::Method kGrubbsStat{
    "_grubbs_stat", "(self, y)", grubbs_stat,
    "(G, i): G = max |y - mean| / std with the population deviation (divisor n), i the first position at "
    "that distance. Equal values give G = 0 / 0 = NaN, as does a NaN anywhere."};

py::object critical_value(py::object, double size, double alpha) {
    // Size 0 would divide by sqrt(0). It is refused with Python's own error type, which the
    // empty-input case of grubbs_threshold raises as well.
    if (size == 0.0) zp::raise(PyExc_ZeroDivisionError, "float division by zero");
    return f64(za::grubbs_critical(size, alpha));
}
const zp::Method kCriticalValue{
    "_calculate_critical_value", "(self, size, alpha)", critical_value,
    "The two-sided Grubbs critical value ((size - 1) |t|) / (sqrt(size) sqrt(size - 2 + t^2)), t the quantile of "
    "Student's t with size - 2 degrees of freedom at 1 - alpha / (2 size); NaN for size 1 or 2."};

// A step of its own so that an instance can replace the comparison; grubbs_threshold then leaves
// the kernel and goes through it.
bool check_g_values(py::object, py::object Gs, py::object Gc) { return zp::py_gt(Gs, Gc); }
const zp::Method kCheckG{"_check_G_values", "(self, Gs, Gc)", check_g_values,
                         "True when Gs > Gc (a NaN on either side gives False)."};

py::object grubbs_threshold(py::object self, py::object input_series, double alpha, std::int64_t max_outliers) {
    // Flattened without changing the element type, because the result is picked from this array.
    py::array arr = zp::np().attr("ravel")(zp::np().attr("asarray")(input_series));
    // The kernel does all passes in one go, which gives the right answer just when the three steps
    // are this class's own. If one is replaced, the loop below calls the steps through the
    // instance.
    if (kGrubbsStat.runs_own(self) && kCriticalValue.runs_own(self) && kCheckG.runs_own(self)) {
        zp::f64_array v = flat_scores(arr, "_get_anomaly_threshold_based_on_grubbs");
        if (v.size() == 0) {
            // The choice of error follows the loop below: with passes to make, the critical value
            // of size 0 fails first; with none, taking the largest value fails.
            if (max_outliers > 0) zp::raise(PyExc_ZeroDivisionError, "float division by zero");
            zp::raise(PyExc_ValueError, "zero-size array to reduction operation maximum which has no identity");
        }
        za::GrubbsResult r{};
        {
            ::zentra::py::WithoutGil release;
            r = za::grubbs_threshold(span_of(v), alpha, max_outliers);
        }
        // The kernel returns a position and the value is read from the original array, so integer
        // scores give an integer element although the kernel works on doubles.
        return arr[py::int_(r.index)];
    }
    // the passes through the instance's own steps, one removal at a time
    py::object v = arr;
    for (std::int64_t pass = 0; pass < max_outliers; ++pass) {
        // The critical value depends on the number of values left, so it is computed again in each
        // pass.
        py::object gc = kCriticalValue.bound(self)(py::len(v), alpha);
        py::tuple stat = kGrubbsStat.bound(self)(v);
        // For 1 or 2 values the critical value is NaN and the comparison false, so with the
        // class's own steps the removal stops while at least two values remain.
        if (!zp::py_truth(kCheckG.bound(self)(stat[0], gc))) break;
        // numpy's delete returns a new array, so neither the caller's data nor `arr` changes, and
        // the next pass sees the shorter vector.
        v = zp::np().attr("delete")(v, stat[1]);
    }
    if (py::len(v) == 0) zp::raise(PyExc_ValueError, "zero-size array to reduction operation maximum which has no identity");
    // Starts from an element and not from minus infinity, so the result is a member of the array
    // even when all the values are equal.
    py::object best = v[py::int_(0)];
    for (py::handle e : v)
        if (zp::py_gt(e, best)) best = py::reinterpret_borrow<py::object>(e);
    return best;
}
const zp::Method kGrubbsThreshold{
    "_get_anomaly_threshold_based_on_grubbs", "(self, input_series, alpha, max_outliers)", grubbs_threshold,
    "At most `max_outliers` passes of the two-sided Grubbs test at significance `alpha`, each removing the value "
    "farthest from the mean (the first position among equal distances) while G exceeds the critical value; "
    "then the largest value left, by a scan from the first value taking each later value strictly greater "
    "(a leading NaN is returned). The value comes back as an element of the input. NaN is not removed "
    "beforehand: it makes G NaN, so nothing is removed. Only the candidates of both ends are sorted and the mean "
    "and deviation are kept as running sums, so the cost is at most n log n plus one step per pass."};

// ---- the threshold methods -------------------------------------------------------------

py::object kmean_threshold(py::object, py::object x, py::object) {
    // The fixed seed makes repeated calls on the same data agree. Unlike its neighbours this
    // method returns one label per row, not a cut value.
    py::object model = kKMeans()(py::arg("n_clusters") = 2, py::arg("random_state") = 0, py::arg("n_init") = 1);
    return model.attr("fit")(x).attr("labels_");
}

py::object conformal_threshold(py::object, py::object input_series, py::object prob) {
    py::object get = zp::import_attr("zentra_ts_libs.deps.drell.anomaly_detection.conformal_score_calibration",
                                     "get_ad_threshold");
    return get(input_series, py::arg("prob") = prob);
}

py::object otsu_threshold(py::object, py::object x, py::object is_normalized, py::object bins_num) {
    (void)zp::py_truth(is_normalized);  // accepted and tested; the cut is the same either way
    // PyNumber_Index accepts Python and numpy integers and refuses floats, so 256.0 raises
    // TypeError and is not rounded.
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(bins_num.ptr()));
    if (!index) throw py::error_already_set();
    const std::int64_t bins = index.cast<std::int64_t>();
    // Checked before the data is looked at, so a bad bin count is reported even when the scores
    // would fail as well.
    if (bins < 1) zp::raise(PyExc_ValueError, "`bins` must be positive, when an integer");
    py::array arr = zp::np().attr("asarray")(x);
    const char kind = arr.dtype().kind();
    // The kernel handles float64 and integer input. float32, bool and object arrays go to numpy's
    // histogram, where bins are computed in the element type's own way.
    const bool own = (kind == 'f' && arr.dtype().itemsize() == 8) || kind == 'i' || kind == 'u';
    std::vector<double> centres;
    std::vector<std::int64_t> counts;
    if (own) {
        zp::f64_array v = zp::as_f64(zp::np().attr("ravel")(arr));
        za::Histogram h;
        bool ok;
        {
            ::zentra::py::WithoutGil release;
            // The kernel reports a range that is not finite through its return value, because a
            // Python exception cannot be raised while the GIL is released.
            ok = za::uniform_histogram(span_of(v), bins, h);
            if (ok) centres = za::bin_centres(h.edges);
        }
        // Back under the GIL, the first and last values the kernel recorded go into the message.
        if (!ok)
            zp::raise(PyExc_ValueError, "autodetected range of [" + py::str(py::float_(h.first)).cast<std::string>() +
                                            ", " + py::str(py::float_(h.last)).cast<std::string>() + "] is not finite");
        counts = std::move(h.counts);
    } else {
        // other element types: the library's own histogram
        py::tuple hist = zp::np().attr("histogram")(arr, py::arg("bins") = bins);
        // Counts and edges are brought to the types the kernel path produces, so both paths end in
        // the same otsu_cut call.
        const auto c = zp::array_from<std::int64_t>(py::object(hist[0]));
        zp::f64_array e = zp::as_f64(hist[1]);
        counts.assign(c.data(), c.data() + c.size());
        centres = za::bin_centres(span_of(e));
    }
    std::ptrdiff_t k;
    {
        ::zentra::py::WithoutGil release;
        // Returns the index of a bin, negative when there is no cut to choose from.
        k = za::otsu_cut(counts, centres);
    }
    if (k < 0) zp::raise(PyExc_ValueError, "attempt to get argmax of an empty sequence");
    // The index is turned into a score by taking that bin's centre, so the cut need not be one of
    // the scores in x.
    return f64(centres[static_cast<std::size_t>(k)]);
}
const zp::Method kOtsuThreshold{
    "_otsu_threshold", "(self, x, is_normalized=False, bins_num=256)", otsu_threshold,
    "Otsu's cut over a histogram of all values of `x` with `bins_num` equal bins (numpy's automatic range: "
    "min to max, widened by 0.5 when they are equal, [0, 1] for no value; half-open bins, the last closed): "
    "the centre of the last bin of the lower class, the first cut of largest between-class variance w1 * w2 * "
    "(m1 - m2)^2 (a NaN variance, from an empty end, wins). `is_normalized` changes nothing. A NaN or infinite "
    "value fails as numpy's histogram does."};

py::object max_threshold(py::object, py::object x, double factor) {
    zp::f64_array v = flat_scores(x, "_max_threshold");
    if (v.size() == 0) zp::raise(PyExc_ValueError, "zero-size array to reduction operation fmax which has no identity");
    // With the default factor 1.1 a largest score of 10 gives a cut of about 11, which leaves room
    // above the scores seen.
    return f64(released([&] { return za::nan_max(span_of(v)); }) * factor);
}

py::object contamination_threshold(py::object, py::object x, double confidence_percentile) {
    // The argument is the share above the cut: 0.05 asks for the 95th percentile.
    const double q = (1.0 - confidence_percentile) * 100.0;
    // Written as a negated range test so that a NaN level is refused too; two separate comparisons
    // with < and > would let it through.
    if (!(q >= 0.0 && q <= 100.0)) zp::raise(PyExc_ValueError, "Percentiles must be in the range [0, 100]");
    zp::f64_array v = flat_scores(x, "_contamination_threshold");
    return f64(released([&] { return za::linear_percentile(span_of(v), q, true); }));
}

py::object adaptive_contamination_threshold(py::object self, py::object x, double confidence_score) {
    py::array arr = zp::np().attr("ravel")(zp::np().attr("asarray")(x));
    // NaN values are taken out because a single one makes the Grubbs statistic NaN, and the test
    // would stop before its first removal. Other kinds than float skip this step, since isnan does
    // not take object arrays.
    if (arr.dtype().kind() == 'f') arr = arr[zp::np().attr("logical_not")(zp::np().attr("isnan")(arr))];
    // The limit counts the values left after the NaN removal: 90 of them at 0.05 give 4.5, cut to
    // 4 removals.
    const double ceiling = std::trunc(static_cast<double>(arr.size()) * confidence_score);
    // Converting a NaN or infinite double to an integer is undefined in C++, so such a limit
    // becomes 0 and the largest value is returned without a removal.
    const auto max_outliers = std::isfinite(ceiling) ? static_cast<std::int64_t>(ceiling) : std::int64_t{0};
    return kGrubbsThreshold(self, arr, 0.05, max_outliers);
}

py::object qfunction_threshold(py::object, py::object x, double confidence_score) {
    zp::f64_array v = flat_scores(x, "_qfunction_threshold");
    // The vector is captured by reference and stays alive in this frame while the kernel runs
    // without the GIL.
    return f64(released([&] { return za::qfunction_threshold(span_of(v), confidence_score); }));
}

py::object mad_threshold(py::object, py::object x, double threshold) {
    zp::f64_array v = flat_scores(x, "_medianabsolutedev_threshold");
    return f64(released([&] { return za::mad_threshold(span_of(v), threshold); }));
}

py::object std_threshold(py::object, py::object x, double threshold) {
    zp::f64_array v = flat_scores(x, "_std_threshold");
    return f64(released([&] { return za::std_threshold(span_of(v), threshold); }));
}

// ---- label-free thresholds ---------------------------------------------------------------

double setting(py::handle self, const char *name) {
    // Passing the attribute's name along lets a conversion error say which setting was wrong.
    return zp::as_real(py::reinterpret_borrow<py::object>(self).attr(name), name);
}

bool in_contamination_range(py::handle value) {
    // The lower end is open and the upper closed: 0.5 passes, while 0 and NaN do not. The
    // comparison works on the raw attribute, before it is converted to a double.
    return zp::py_lt(py::float_(0.0), value) && zp::py_le(value, py::float_(0.5));
}

// One branch per method collects the thresholds in a list: a single value for the pooled methods,
// one per score column for those based on mean and deviation. The list is stored at the end, so a
// branch that raises leaves the old thresholds in place.
void generate_unsupervised_threshold(py::object self, py::object trainX) {
    py::object method = self.attr("anomaly_threshold_method");
    py::list thresholds;
    const char *range_text = "The value of contamination should be between 0. to 0.5, excluding 0";
    // A call refits the best estimator, so the branches that use it do so once and keep the pair.
    auto stats = [&](bool robust) { return py::tuple(kScoreStatistics(self, trainX, py::bool_(robust))); };
    if (zp::text_is(method, "contamination")) {
        // The range is tested before the model is refitted, so a bad setting fails at once.
        if (!in_contamination_range(self.attr("contamination"))) zp::raise(PyExc_Exception, range_text);
        const double c = setting(self, "contamination");
        zp::f64_array v = flat_scores(kTrainAndScore(self, trainX), "contamination");
        // With contamination 0.05 this is the 95th percentile over the scores of all columns
        // pooled.
        thresholds.append(f64(released([&] { return za::linear_percentile(span_of(v), 100.0 * (1.0 - c), false); })));
    } else if (zp::text_is(method, "adaptivecontamination")) {
        if (!in_contamination_range(self.attr("adaptivecontamination_threshold"))) zp::raise(PyExc_Exception, range_text);
        const double a = setting(self, "adaptivecontamination_threshold");
        py::array S = zp::np().attr("asarray")(kTrainAndScore(self, trainX));
        // Rows are counted, not values: 200 rows with two score columns and a setting of 0.05
        // still allow 10 removals. A zero-dimensional result counts as one row.
        const py::ssize_t rows = S.ndim() > 0 ? S.shape(0) : 1;
        const auto r = static_cast<std::int64_t>(std::trunc(static_cast<double>(rows) * a));
        thresholds.append(zp::np().attr("float64")(kGrubbsThreshold(self, zp::np().attr("ravel")(S), 0.05, r)));
    } else if (zp::text_is(method, "qfunction")) {
        py::tuple st = stats(false);
        // The statistics stay on the instance, so the numbers behind a threshold can be inspected
        // later.
        self.attr("train_mean") = st[0];
        self.attr("train_std") = st[1];
        py::object q = self.attr("qfunction_threshold");
        if (!zp::py_gt(q, py::int_(0))) zp::raise(PyExc_Exception, "The value of qfunction_threshold should be greater than 0");
        const double z = za::normal_upper_quantile(setting(self, "qfunction_threshold"));
        py::list means = st[0], stds = st[1];
        // One threshold per score column. For a setting of 0.025 z is about 1.96, so mean 2 and
        // deviation 0.5 give about 2.98.
        for (std::size_t j = 0; j < std::min(means.size(), stds.size()); ++j)
            thresholds.append(py::float_(means[j].cast<double>() + (z * stds[j].cast<double>())));
    } else if (zp::text_is(method, "medianabsolutedev")) {
        py::tuple st = stats(true);
        self.attr("train_median") = st[0];
        self.attr("train_mad") = st[1];
        py::object t = self.attr("medianabsolutedev_threshold");
        // The setting itself is the threshold when it is not positive; for a positive one the
        // computed list below replaces it.
        thresholds.append(t);
        if (zp::py_gt(t, py::int_(0))) {
            const double k = setting(self, "medianabsolutedev_threshold");
            py::list medians = st[0], spread = st[1];
            py::list computed;
            // The robust statistics hold a single spread, so the shorter length is 1 and one
            // threshold results. With median 1, spread 0.2698 and setting 2.5 it is 1 + 0.6745 /
            // 0.6745 = 2.
            for (std::size_t j = 0; j < std::min(medians.size(), spread.size()); ++j)
                computed.append(py::float_(medians[j].cast<double>() + ((k * spread[j].cast<double>()) / 0.6745)));
            thresholds = computed;
        }
    } else if (zp::text_is(method, "otsu")) {
        // The scores go in unflattened; the method pools the values of all columns itself.
        thresholds.append(kOtsuThreshold(self, kTrainAndScore(self, trainX), py::bool_(false), py::int_(256)));
    } else if (zp::text_is(method, "default") || zp::text_is(method, "std")) {
        // "default" and "std" share this branch. A setting that is NaN, zero or negative is
        // refused before the model is refitted.
        if (!zp::py_gt(self.attr("std_threshold"), py::int_(0)))
            zp::raise(PyExc_Exception, "The value of std_threshold should be greater than 0");
        const double s = setting(self, "std_threshold");
        py::tuple st = stats(false);
        self.attr("train_mean") = st[0];
        self.attr("train_std") = st[1];
        py::list means = st[0], stds = st[1];
        // With mean 1, deviation 0.5 and the constructor's default setting of 2, the column's
        // threshold is 2.
        for (std::size_t j = 0; j < std::min(means.size(), stds.size()); ++j)
            thresholds.append(py::float_(means[j].cast<double>() + (s * stds[j].cast<double>())));
    } else {
        zp::raise(PyExc_Exception, "Wrong anomaly_threshold_method option");
    }
    // Going through the setter applies the same type checks as a call from Python, which is why
    // the list is first made an array.
    kSetBestThresholds(self, zp::np().attr("array")(thresholds));
}
const zp::Method kGenerateThreshold{
    "_generate_anomaly_threshold_for_unsupervised_modeling", "(self, trainX)", generate_unsupervised_threshold,
    "Sets the thresholds after a label-free search from best_estimator's scores on trainX (it is refitted "
    "there), by anomaly_threshold_method: \"contamination\" (the 100 (1 - contamination) percentile of all "
    "scores), \"adaptivecontamination\" (the repeated Grubbs test, at most rows * "
    "adaptivecontamination_threshold removals), \"qfunction\" (mean + z(qfunction_threshold) std per column), "
    "\"medianabsolutedev\" (median + medianabsolutedev_threshold * spread / 0.6745 of the first column), "
    "\"otsu\", or \"default\" / \"std\" (mean + std_threshold std per column). The statistics used are kept as "
    "train_mean / train_std or train_median / train_mad."};

// ---- validation-split search ---------------------------------------------------------------

void check_validation_label(py::object, py::object validy) {
    // unique sorts and removes repeats, so [0, 1, 1] leaves two values, while [0, 0] leaves one
    // and is refused as a single class.
    py::object values = zp::np().attr("unique")(zp::np().attr("asarray")(validy));
    if (py::len(values) != 2) zp::raise(PyExc_Exception, "validy must have some samples from positive and negative classes");
    bool zero = false, one = false;
    for (py::handle v : values) {
        // Both flags are needed: labels -1 and 1 also have two distinct values, but they set `one`
        // alone and fail the check below.
        zero = zero || zp::py_eq(v, py::int_(0));
        one = one || zp::py_eq(v, py::int_(1));
    }
    if (!(zero && one)) zp::raise(PyExc_Exception, "validy must have 0 and 1 class labels");
}
const zp::Method kCheckValidationLabel{
    "_check_validation_label", "(self, validy)", check_validation_label,
    "Refuses validation labels that are not exactly the two classes 0 and 1 (numeric equality: 0.0 / 1.0 and "
    "False / True count)."};

py::list anomaly_db_label(std::int64_t train_rows, std::int64_t test_rows) {
    // A negative count would otherwise just skip its loop and give a shorter vector.
    if (train_rows < 0 || test_rows < 0) zp::raise(PyExc_ValueError, "negative dimensions are not allowed");
    py::list out;
    // Training rows come first, the order in which _get_anomaly_db stacks the tables. The split
    // works by position, so changing one order without the other would mix training and validation
    // rows.
    for (std::int64_t i = 0; i < train_rows; ++i) out.append(py::float_(-1.0));
    for (std::int64_t i = 0; i < test_rows; ++i) out.append(py::float_(1.0));
    return out;
}
const zp::StaticMethod kGetAnomalyDbLabel{
    "_get_anomaly_db_label", "(X_train_row_count, X_test_row_count)", &anomaly_db_label,
    "The fold vector of the validation split: -1.0 per training row, then 1.0 per validation row."};

void set_train_validation_cv(py::object self, py::object tmp_lbl) {
    // PredefinedSplit keeps rows marked -1 out of the test side. The vector [-1, -1, -1, 1, 1]
    // gives one pair: train on 0, 1, 2 and test on 3, 4.
    py::object split = kPredefinedSplit()(py::arg("test_fold") = tmp_lbl);
    py::list folds;
    // The pairs are collected in a list, since the generator that split returns would be used up
    // after one pass.
    for (py::handle f : split.attr("split")()) folds.append(f);
    core_class().attr("set_cross_validation")(self, folds);
}
const zp::Method kSetTrainValidationCv{
    "_set_train_validation_cv", "(self, tmp_lbl)", set_train_validation_cv,
    "Stores as `cv` the list of the (training indices, test indices) pairs of a PredefinedSplit over the fold "
    "vector (one pair for the vector of _get_anomaly_db_label)."};

// ---- the inputs of the validation-split search ------------------------------------------

struct SearchInputNames {
    // The names under which a caller's arguments appear in error messages, so that execute and
    // _get_anomaly_db share the checks and still report their own parameters.
    const char *func, *train, *valid, *labels;
};
constexpr SearchInputNames kExecuteNames{"AnomalyPipeline.execute", "trainX", "validX", "validy"};
constexpr SearchInputNames kAnomalyDbNames{"AnomalyPipeline._get_anomaly_db", "X_train", "X_test", "y_test"};

// Builds the tail of an error message in Python's tuple style: " of shape (3,)" for a vector, " of
// shape (3, 2)" for a table, and nothing for an object without a shape.
std::string shape_text(py::handle obj) {
    if (!zp::has_attr(obj, "shape")) return "";
    py::tuple shape(py::reinterpret_borrow<py::object>(obj).attr("shape"));
    std::string out = "(";
    for (std::size_t i = 0; i < shape.size(); ++i)
        out += (i ? ", " : "") + py::str(shape[i]).cast<std::string>() + (shape.size() == 1 ? "," : "");
    return " of shape " + out + ")";
}

// The rows are stacked by pandas and the labels written as one column: both tables must be
// data frames and the labels one-dimensional.
void check_tables(const SearchInputNames &n, py::handle train, py::handle valid, py::handle labels) {
    py::object frame = zp::lib::pandas().attr("DataFrame");
    zp::check_type(train, frame, n.train, n.func);
    zp::check_type(valid, frame, n.valid, n.func);
    const std::string where = std::string(n.func) + "(): argument '" + n.labels + "' ";
    // None has its own message, because asarray would turn it into a zero-dimensional array and
    // the complaint below would be about dimensions.
    if (labels.is_none())
        zp::raise(PyExc_TypeError, where + "must be a one-dimensional sequence of 0/1 labels, not None");
    // A one-column frame is a common slip, so it gets a message that shows how to select the
    // column. A Series passes on to the dimension test.
    if (zp::lib::is_data_frame(labels))
        zp::raise(PyExc_ValueError, where + "must be one-dimensional (one 0/1 label per row of " + n.valid +
                                        "), not a DataFrame" + shape_text(labels) + "; pass its label column, e.g. " +
                                        n.labels + ".iloc[:, 0]");
    py::array values = zp::np().attr("asarray")(labels);
    if (values.ndim() != 1)
        zp::raise(PyExc_ValueError, where + "must be one-dimensional (one 0/1 label per row of " + n.valid +
                                        "), got " + py::type::of(labels).attr("__name__").cast<std::string>() +
                                        shape_text(values));
}

// Compares lengths before stacking, so the message can name both arguments instead of leaving
// pandas to report the length of the combined column.
void check_label_count(const SearchInputNames &n, py::handle valid, py::handle labels) {
    const auto rows = zp::length(valid), count = zp::length(labels);
    if (rows != count)
        zp::raise(PyExc_ValueError, std::string(n.func) + "(): " + n.labels + " has " + std::to_string(count) +
                                        " labels but " + n.valid + " has " + std::to_string(rows) + " rows");
}

py::object anomaly_db(py::object self, py::object X_train, py::object X_test, py::object y_test,
                      py::object class_label) {
    // The class count is tested before the tables, so labels of a single class are reported first
    // even when a table has the wrong type as well.
    const auto classes = static_cast<long>(py::len(zp::np().attr("unique")(zp::np().attr("asarray")(y_test))));
    if (classes < 2)
        zp::raise(PyExc_ValueError, "The number of classes has to be greater than one; got " + std::to_string(classes) +
                                        " class");
    check_tables(kAnomalyDbNames, X_train, X_test, y_test);
    check_label_count(kAnomalyDbNames, X_test, y_test);
    // concat builds a new frame, so the column changes below do not reach the caller's tables.
    py::object db = zp::lib::pandas().attr("concat")(py::make_tuple(X_train, X_test));
    py::list labels;
    for (py::ssize_t i = 0, n = static_cast<py::ssize_t>(py::len(X_train)); i < n; ++i) labels.append(py::float_(0.0));
    // The labels go into a plain list, which pandas assigns by position. A Series would be matched
    // by index label, and the stacked frame may hold the same row label twice. Three training rows
    // and labels [0, 1] give [0, 0, 0, 0, 1].
    for (py::handle v : y_test) labels.append(v);
    if (!class_label.is_none() && zp::contains(db.attr("columns"), class_label)) {
        // Deleting before assigning moves the column to the end; assigning over it would leave it
        // at its old position.
        db.attr("__delitem__")(class_label);
        db.attr("__setitem__")(class_label, labels);
        return db;
    }
    py::str name("drell_anomaly_label");
    db.attr("__setitem__")(name, labels);
    // The chosen name is recorded on the pipeline, so the label column can be found in the stacked
    // frame.
    self.attr("label_column") = name;
    return db;
}
const zp::Method kAnomalyDb{
    "_get_anomaly_db", "(self, X_train, X_test, y_test, class_label)", anomaly_db,
    "One frame of the training rows followed by the validation rows (pandas concat: columns matched by name, "
    "row labels kept) with a last label column: 0.0 for every training row, then y_test. The column is "
    "`class_label` when the stacked frame has it (its old values dropped), else \"drell_anomaly_label\", which "
    "then becomes label_column. X_train and X_test must be DataFrames (TypeError otherwise) and y_test "
    "one-dimensional with one label per row of X_test (ValueError otherwise)."};

py::ssize_t row_count(py::handle X) {
    py::object x = py::reinterpret_borrow<py::object>(X);
    // The first entry of the shape is preferred, since some table types, scipy's sparse matrices
    // among them, have a shape but refuse len.
    if (zp::has_attr(x, "shape")) return py::tuple(x.attr("shape"))[0].cast<py::ssize_t>();
    return static_cast<py::ssize_t>(py::len(x));
}

// ---- candidates whose predict gives labels --------------------------------------------------

std::string class_name(py::handle obj) { return py::type::of(obj).attr("__name__").cast<std::string>(); }

std::string candidate_text(py::handle name, py::handle estimator) {
    return "candidate '" + py::str(name).cast<std::string>() + "' (" + class_name(estimator) + ")";
}

// The text stops at an open parenthesis on purpose: both callers append the wrapped model's
// arguments and close it.
constexpr const char *kNeedsScores =
    "but the search needs anomaly scores, higher meaning more anomalous (the thresholds and predict compare "
    "scores); wrap it in GeneralizedAnomalyModel(";

// scikit-learn's outlier detectors declare that their predict gives labels (-1 outlier,
// 1 inlier); as the last step of a path they would be ranked and thresholded as scores.
void refuse_label_candidates(py::object self) {
    // Runs before the search, so a declared outlier detector is refused without fitting anything.
    // Models that do not declare themselves are caught later by refuse_label_scores.
    for (py::handle path : self.attr("_drellgraph").attr("paths")) {
        if (zp::length(path) == 0) continue;
        // A path is a sequence of (name, estimator) steps, and the last step is the one whose
        // predict output would be ranked.
        py::object step = py::reinterpret_borrow<py::object>(path)[py::int_(-1)];
        py::object name = step[py::int_(0)], estimator = step[py::int_(1)];
        if (!zp::py_truth(kIsOutlierDetector()(estimator))) continue;
        zp::raise(PyExc_TypeError, candidate_text(name, estimator) +
                                       ": predict gives labels (-1 anomaly, 1 normal), " + kNeedsScores +
                                       class_name(estimator) +
                                       "(...), predict_function='decision_function', score_sign=-1)");
    }
}

// True when every value of `scores` that is a number is -1 or 1 (and there is one).
bool label_like(py::handle scores) {
    py::array arr = zp::np().attr("asarray")(scores);
    // Bool and object arrays are not judged here and count as scores.
    const char kind = arr.dtype().kind();
    if (kind != 'f' && kind != 'i' && kind != 'u') return false;
    zp::f64_array v = zp::as_f64(zp::np().attr("ravel")(arr));
    bool any = false;
    for (py::ssize_t i = 0; i < v.size(); ++i) {
        const double x = v.data()[i];
        // NaN says nothing either way: [-1, 1, NaN] looks like labels, [0.3, -1, 1] does not, and
        // an empty or all-NaN array gives false.
        if (std::isnan(x)) continue;
        if (x != 1.0 && x != -1.0) return false;
        any = true;
    }
    return any;
}

// The searched model's scores of the validation rows must be scores, not labels.
void refuse_label_scores(py::object best, py::handle scores) {
    if (!label_like(scores)) return;
    // A model without steps is reported by its class name. For a pipeline the last step replaces
    // both parts of the text, so that the message points at the detector and not at its wrapper.
    py::object name = py::str(class_name(best)), estimator = best;
    if (zp::has_attr(best, "steps") && zp::length(best.attr("steps")) > 0) {
        py::object last = best.attr("steps")[py::int_(-1)];
        name = last[py::int_(0)];
        estimator = last[py::int_(1)];
    }
    zp::raise(PyExc_ValueError, candidate_text(name, estimator) +
                                    ": predict returned labels (only the values -1 and 1), " + kNeedsScores +
                                    "detector, predict_function=<its scoring method>, score_sign=-1 when higher "
                                    "scores are more normal)");
}

// The evaluator counts a score equal to its threshold as anomalous; predict counts only scores
// above the threshold.  The largest double below each of the evaluator's thresholds gives
// predict the evaluator's labels exactly.
py::object strict_thresholds(py::object thresholds) {
    // None and other values that are not arrays pass through, as do arrays that are not numeric;
    // the setter judges them afterwards.
    if (!py::isinstance<py::array>(thresholds)) return thresholds;
    const char kind = py::array(thresholds).dtype().kind();
    if (kind != 'f' && kind != 'i' && kind != 'u') return thresholds;
    py::object numpy = zp::np();
    // Over doubles, s >= t holds exactly when s is above the next double below t. A threshold of
    // 0.5 is stored as 0.49999999999999994, so a score of 0.5 is still labelled -1.
    return numpy.attr("nextafter")(numpy.attr("asarray")(thresholds, py::arg("dtype") = numpy.attr("float64")),
                                   -std::numeric_limits<double>::infinity());
}

// ---- the search ------------------------------------------------------------------------------

void train_unsupervised_model(py::object self, py::object trainX, py::object exectype, py::object n_jobs,
                              py::object pre_dispatch, py::object verbosity, py::object param_grid,
                              py::object max_eval_time_minute, py::object num_option_per_pipeline,
                              py::object random_state, py::object total_execution_time) {
    // Tested first, so an unsupported execution type changes nothing on the pipeline here.
    if (!zp::text_is(exectype, "spark_node_random_search") && !zp::text_is(exectype, "spark_node_complete_search"))
        zp::raise(PyExc_Exception, "training of unsupervised model is not supported for " + py::str(exectype).cast<std::string>());
    // The setter is called through the instance with a scorer name, which also clears any
    // evaluator. A scoring chosen earlier is kept.
    if (self.attr("scoring").is_none()) kSetScoring.bound(self)("em_score");
    // Must precede execute: the search then scores candidates with the label-free function, as
    // there is no target column to compare with.
    core_class().attr("set_cross_val_score")(self, G("unsupervised_anomaly_cross_val_score"));
    py::tuple result = core_class().attr("execute")(
        self, py::arg("X") = trainX, py::arg("exectype") = exectype, py::arg("n_jobs") = n_jobs,
        py::arg("pre_dispatch") = pre_dispatch, py::arg("verbosity") = verbosity,
        py::arg("param_grid") = param_grid, py::arg("max_eval_time_minute") = max_eval_time_minute,
        py::arg("num_option_per_pipeline") = num_option_per_pipeline, py::arg("random_state") = random_state,
        py::arg("total_execution_time") = total_execution_time);
    auto [best, score] = zp::unpack_pair(result);
    // The result is stored before the thresholds are made, because the threshold step reads
    // best_estimator from the instance.
    self.attr("best_estimator") = best;
    self.attr("best_score") = score;
    kGenerateThreshold(self, trainX);
}

const zp::Method kTrainUnsupervisedModel{
    "_train_unsupervised_model",
    "(self, trainX, exectype, n_jobs, pre_dispatch, verbosity, param_grid, max_eval_time_minute, "
    "num_option_per_pipeline, random_state, total_execution_time=10)",
    train_unsupervised_model,
    "The label-free search: only the Spark execution types are accepted (\"training of unsupervised model "
    "is not supported for <exectype>\" otherwise); scoring \"em_score\" when none is set; the core's "
    "cross-validation function unsupervised_anomaly_cross_val_score; the core's execute on trainX; then "
    "the thresholds from the best model's training scores."};

py::object execute(zp::Args &a) {
    py::object self = a.self();
    // The worker count is checked before the instance is changed, so a bad value leaves an earlier
    // search result intact.
    zp::require_worker_count(a["n_jobs"], zp::Where::argument("AnomalyPipeline.execute", "n_jobs"));
    G("check_custom_stage_random_state")(self.attr("stages"));
    py::object random_state = a["random_state"];
    // The replacement seed is held in a local variable and passed to the core; stacklevel 2 makes
    // the warning point at the calling code.
    if (random_state.is_none()) {
        zentra::py::import_module("warnings").attr("warn")("random_state argument not set, setting it to 42.",
                                                     py::handle(PyExc_UserWarning), py::arg("stacklevel") = 2);
        random_state = py::int_(42);
    }
    py::object trainX = a["trainX"], validX = a["validX"], validy = a["validy"];
    py::object log = logger();
    // Both must be None for the label-free mode. If just one is given, the run goes on below and
    // the label or table check refuses the None.
    if (validX.is_none() && validy.is_none()) {
        log.attr("info")("Running Unsupervised Anomaly Model");
        self.attr("execution_model") = "un-supervised";
        kTrainUnsupervisedModel(self, trainX, a["exectype"], a["n_jobs"], a["pre_dispatch"], a["verbosity"],
                                a["param_grid"], a["max_eval_time_minute"], a["num_option_per_pipeline"], random_state,
                                a["total_execution_time"]);
        return self;
    }
    log.attr("info")("Running semi-supervised Anomaly Model");
    self.attr("execution_model") = "semi-supervised";
    // Thresholds of an earlier run belong to another model, so they are cleared first. If the
    // search fails or no evaluator is in use, predict then reports that none are set.
    kSetBestThresholds(self, py::none());
    // the labels' own check comes first, then what the stacking of the tables needs
    kCheckValidationLabel(self, validy);
    check_tables(kExecuteNames, trainX, validX, validy);
    check_label_count(kExecuteNames, validX, validy);
    refuse_label_candidates(self);
    // Without arguments this builds the default evaluator and its scorer, which the last part of
    // this method relies on for the thresholds.
    if (self.attr("scoring").is_none()) kSetScoring.bound(self)();
    // A cv that is already set is used as it is; its indices must then address the stacked table,
    // in which the training rows come first.
    if (self.attr("cv").is_none()) {
        // 100 training and 20 validation rows give 100 entries of -1 followed by 20 of 1, hence
        // one fold that tests on the last 20 rows.
        py::object fold = kGetAnomalyDbLabel(self, std::int64_t(row_count(trainX)), std::int64_t(row_count(validX)));
        kSetTrainValidationCv(self, fold);
    }
    // Built after the split, from the same two tables in the same order, so that positions in the
    // fold and in the frame agree.
    py::object db = kAnomalyDb(self, trainX, validX, validy, self.attr("label_column"));
    // the caller's total budget is passed on (the core's default would cut it to 10 minutes)
    py::tuple result = core_class().attr("execute")(
        self, py::arg("X") = db, py::arg("exectype") = a["exectype"], py::arg("n_jobs") = a["n_jobs"],
        py::arg("pre_dispatch") = a["pre_dispatch"], py::arg("verbosity") = a["verbosity"],
        py::arg("param_grid") = a["param_grid"], py::arg("max_eval_time_minute") = a["max_eval_time_minute"],
        py::arg("num_option_per_pipeline") = a["num_option_per_pipeline"], py::arg("random_state") = random_state,
        py::arg("total_execution_time") = a["total_execution_time"]);
    auto [best, score] = zp::unpack_pair(result);
    self.attr("best_estimator") = best;
    self.attr("best_score") = score;
    // With no usable winner the pipeline is returned without thresholds.
    if (best.is_none() || !zp::py_truth(best)) return self;
    // The winner is refitted on trainX, not on the stacked frame, so neither the validation rows
    // nor the label column enter the model that predict uses.
    best.attr("fit")(trainX);
    // Checked on real output because a model can return labels without declaring it; thresholds
    // taken from such values would mean nothing.
    refuse_label_scores(best, best.attr("predict")(validX));
    py::object evaluator = self.attr(kScorerObj);
    if (!evaluator.is_none()) {
        // Called for its effect: scoring makes the evaluator work out the thresholds that the next
        // line reads. The returned score is not used, and the two lines must stay in this order.
        self.attr("score")(validX, validy);
        kSetBestThresholds(self, strict_thresholds(evaluator.attr("get_best_thresholds")()));
    } else {
        // A scoring of the user's own comes without an evaluator, so there is nothing to derive
        // thresholds from and they stay cleared.
        log.attr("warning")("Please set threshold using set_best_thresholds() before calling predict().");
    }
    return self;
}

// @0 stands for the first entry of the defaults list given at registration, the processor count
// read when the module loads.
constexpr const char *kExecuteSig =
    "(self, trainX, validX, validy, exectype='single_node_complete_search', n_jobs=@0, pre_dispatch='2*n_jobs', "
    "verbosity='low', param_grid=None, max_eval_time_minute=5, num_option_per_pipeline=10, random_state=None, "
    "total_execution_time=10)";

// ---- use of the searched model -------------------------------------------------------------

py::object require_best(py::object self) {
    py::object best = self.attr("best_estimator");
    // Shared by predict and predict_proba, so both fail with the same message before a search has
    // been run.
    if (best.is_none()) zp::raise(PyExc_Exception, "Train the model first by calling execute/fit method.");
    return best;
}

// -1 where a score is above its threshold, 1 where it is at or below it, other values
// (NaN) kept; both masks taken before anything is replaced.
py::object labelled(py::object scores, py::object thresholds) {
    py::object numpy = zp::np();
    if (is_pandas(scores)) {
        py::object values = scores.attr("to_numpy")();
        // A NaN score is false in both masks and so survives. Thresholds broadcast: one value
        // serves all columns, while k values are matched to k columns.
        py::object anomalous = numpy.attr("greater")(values, thresholds);
        py::object normal = numpy.attr("less_equal")(values, thresholds);
        // where keeps the entries whose condition is true, hence the negated masks. Taking the
        // second mask from replaced values would go wrong: with threshold 0.5 a score of 0.9
        // becomes -1, which is below 0.5 and would turn into 1.
        py::object out = scores.attr("where")(numpy.attr("logical_not")(anomalous), -1)
                             .attr("where")(numpy.attr("logical_not")(normal), 1);
        try {
            return out.attr("astype")(numpy.attr("int64")).attr("values");
        } catch (py::error_already_set &e) {
            if (!zp::is_exception(e)) throw;
            // pandas refuses to cast NaN to int64. The labels are then returned as floats: scores
            // 0.2, 0.9 and NaN against 0.5 give 1.0, -1.0 and NaN.
            if (e.matches(kIntCastingNaN())) return out.attr("values");
            logger().attr("error")("The anomaly labels could not be converted to int64.",
                                   py::arg("exc_info") = py::make_tuple(e.type(), e.value(), e.trace()));
            throw;
        }
    }
    py::object values = py::isinstance<py::array>(scores) ? scores : numpy.attr("asarray")(scores);
    py::object anomalous = numpy.attr("greater")(values, thresholds);
    py::object normal = numpy.attr("less_equal")(values, thresholds);
    // The copy keeps the score array that the model returned unchanged; the model may still hold
    // it.
    py::object out = values.attr("copy")();
    out.attr("__setitem__")(anomalous, -1);
    out.attr("__setitem__")(normal, 1);
    // The frame turns a vector of n scores into an n x 1 table, and its cast raises the same error
    // for NaN as the pandas branch.
    py::object frame = zp::lib::pandas().attr("DataFrame")(out);
    try {
        return frame.attr("astype")(numpy.attr("int64")).attr("values");
    } catch (py::error_already_set &e) {
        if (!e.matches(kIntCastingNaN())) throw;
        return frame.attr("values");
    }
}

py::object predict(py::object self, py::object X, py::object) {
    py::object best = require_best(self);
    py::object thresholds = kGetBestThresholds(self);
    // The model runs before the threshold check, so an error about X itself surfaces before the
    // one about thresholds.
    py::object scores = best.attr("predict")(X);
    if (thresholds.is_none()) zp::raise(PyExc_Exception, "No thresholds set.");
    return labelled(scores, thresholds);
}

py::object predict_proba(py::object self, py::object X) { return require_best(self).attr("predict")(X); }

py::object score(py::object self, py::object X, py::object y) {
    py::object best = self.attr("best_estimator");
    py::object evaluator = self.attr(kScorerObj);
    // The evaluator wins whenever there is one, whichever kind of search was run; the measure then
    // works on raw scores and not on labels.
    if (!best.is_none() && zp::py_truth(best) && !evaluator.is_none() && zp::py_truth(evaluator)) {
        py::object scores = best.attr("predict")(X);
        return evaluator.attr("score")(scores, positional_labels(scores, y));
    }
    if (zp::text_is(self.attr("execution_model"), "un-supervised")) {
        py::object scoring = self.attr("scoring");
        if (best.is_none() || !zp::py_truth(best) || scoring.is_none() || !zp::py_truth(scoring))
            zp::raise(PyExc_Exception, "Either best_estimator is not set or scoring is not set");
        // A name that scikit-learn does not list is refused here, which includes label-free
        // measures such as "em_score".
        if (!zp::contains(kGetScorerNames()(), scoring))
            zp::raise(PyExc_Exception, std::string("scoring should be string : ") + kScoringDocs);
        // The metric compares classes, so it needs the -1/1 output of predict and hence
        // thresholds; y should use the same two values.
        py::object labels = self.attr("predict")(X);
        py::object scorer = kGetScorer()(scoring);
        // The scorer's inner function takes truth and labels directly. Calling the scorer itself
        // would run predict on an estimator again and apply its sign.
        return scorer.attr("_score_func")(y, labels, **py::dict(scorer.attr("_kwargs")));
    }
    return core_class().attr("score")(self, X, y);
}

// ---- printed forms ---------------------------------------------------------------------------

bool secret_looking(py::handle key) {
    // Keys that are not strings are not examined and count as ordinary settings.
    if (!PyUnicode_Check(key.ptr())) return false;
    std::string k = py::str(key).cast<std::string>();
    // The cast to unsigned char is required: tolower is undefined for negative values, which bytes
    // outside ASCII have where char is signed.
    for (char &ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const char *word : {"password", "passwd", "secret", "token", "apikey", "api_key", "api-key", "credential",
                             "access_key", "private_key", "auth"})
        if (k.find(word) != std::string::npos) return true;
    return false;
}

// A copy of the dictionaries and lists of `value` with secret-looking settings shown as "***".
py::object masked(py::handle value, int depth) {
    // The depth limit ends the recursion for a dictionary or list that contains itself; beyond 64
    // levels a short marker is shown.
    if (depth > 64) return py::str("...");
    if (PyDict_Check(value.ptr())) {
        py::dict out;
        // A matching key hides its whole value, even a nested dictionary. Other values are walked
        // in turn, and new containers are built so that the settings in use stay unchanged.
        for (auto item : py::reinterpret_borrow<py::dict>(value))
            out[item.first] = secret_looking(item.first) ? py::object(py::str("***")) : masked(item.second, depth + 1);
        return out;
    }
    if (PyList_Check(value.ptr())) {
        py::list out;
        for (py::handle v : value) out.append(masked(v, depth + 1));
        return out;
    }
    // Anything else, tuples included, is returned as the same object without looking inside.
    return py::reinterpret_borrow<py::object>(value);
}

py::str describe(py::object self) {
    std::string core = py::str(core_class().attr("__str__")(self)).cast<std::string>();
    // The core's closing parenthesis is removed so that the thresholds can go inside it: "P(a=1)"
    // becomes "P(a=1, Best Thresholds=None)".
    if (!core.empty() && core.back() == ')') core.pop_back();
    return py::str(core + ", Best Thresholds=" + py::str(self.attr(kBestThresholds)).cast<std::string>() + ")");
}

py::str developer_form(py::object self) {
    // The attribute dictionary is copied first, so putting the masked configuration in it affects
    // the printed text and not the instance.
    py::dict attrs = self.attr("__dict__").attr("copy")();
    py::str evn("_evn_config");
    if (attrs.contains(evn)) attrs[evn] = masked(attrs[evn], 0);
    return py::str(py::str(py::type::of(self)).cast<std::string>() + "(" + py::repr(attrs).cast<std::string>() + ")");
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The anomaly-model search AnomalyPipeline and its threshold methods.";
    // Loaded at once and not lazily, because the class statement below needs its base; core_class
    // reads the same name later.
    m.attr("DRELLPipeline") = zp::import_attr("zentra_ts_libs.deps.drell.pipeline.search_pipeline_core", "DRELLPipeline");
    // These names are resolved on first use, so importing this module does not load the evaluation
    // modules.
    zp::lazy_globals(
        m, {{"AnomalyScoreEvaluator", "zentra_ts_libs.deps.drell.anomaly_detection.labeled_score_evaluation",
             "AnomalyScoreEvaluator"},
            {"unsupervised_anomaly_cross_val_score",
             "zentra_ts_libs.deps.drell.anomaly_detection.unlabeled_score_evaluation",
             "unsupervised_anomaly_cross_val_score"},
            {"check_custom_stage_random_state", "zentra_ts_libs.deps.drell.utils.pipe_tools",
             "check_custom_stage_random_state"}});
    // Has to happen before any function that looks up a name through G is called.
    G.bind(m);
    m.attr("LOGGER") = zentra::py::import_module("logging").attr("getLogger")(m.attr("__name__"));
    // Registered on the module because set_scoring fetches it by this name to build the scorer.
    zp::def(m, "custom_loss_func", "(ground_truth, predictions)", custom_loss_func,
            "The anomaly scorer's measure: a new AnomalyScoreEvaluator with its defaults (\"average\", "
            "\"anomaly_f1\", 5, 0.5) scores `predictions` (anomaly scores) against `ground_truth` (1 anomaly, 0 "
            "normal) on every call; higher is better. Scores given as an array are paired with the labels by "
            "position.");

    // Read once at import and used as the default of n_jobs in execute, so later changes in the
    // processor count are not seen.
    py::object cpu = zentra::py::import_module("multiprocessing").attr("cpu_count")();
    zp::ClassBuilder c(
        m, "AnomalyPipeline", {m.attr("DRELLPipeline")},
        "A search pipeline over a stage graph of anomaly detectors (models whose predict returns anomaly scores, "
        "higher meaning more anomalous). execute finds the best detector without labels (the Spark back-ends, "
        "label-free cross-validation; thresholds from the winner's training scores by anomaly_threshold_method) "
        "or against labelled validation rows (trained on the training rows, ranked on the validation rows; "
        "thresholds from the anomaly score evaluator); predict then labels rows -1 (anomaly) or 1 (normal).\n\n"
        "The class also carries the threshold methods (_std_threshold, _medianabsolutedev_threshold, "
        "_contamination_threshold, _max_threshold, _qfunction_threshold, _conformal_anomaly_threshold, "
        "_adaptive_contamination_threshold, _otsu_threshold, _kmean_threshold): pure functions of their "
        "arguments, called on a fresh AnomalyPipeline() by the other anomaly pipelines.\n\n"
        "The label-free search runs on the Spark execution types only, so it needs PySpark.");
    c.init("(self, anomaly_threshold_method='default', std_threshold=2.0, contamination=0.05, "
           "qfunction_threshold=0.95, medianabsolutedev_threshold=2.5, adaptivecontamination_threshold=0.05)",
           {}, [](zp::Args &a) {
               py::object self = a.self();
               // The core's constructor goes first, so the assignments after it have the last word
               // on attributes that both set.
               core_class().attr("__init__")(self);
               self.attr("cv") = py::none();
               self.attr(kScorerObj) = py::none();
               self.attr(kBestThresholds) = py::none();
               for (const char *name : {"contamination", "anomaly_threshold_method", "std_threshold",
                                        "qfunction_threshold", "medianabsolutedev_threshold",
                                        "adaptivecontamination_threshold"})
                   self.attr(name) = a[name];
           },
           "Runs the search core's constructor (default graph type), then sets cv to None (a semi-supervised "
           "search builds its own train/validation split), no evaluator and no thresholds, and stores the six "
           "threshold settings unchanged; nothing is validated here.");
    c.def(kSetBestThresholds);
    c.def(kGetBestThresholds);
    c.def(kSetScoring);
    c.def(kTrainUnsupervisedModel);
    c.def(kGenerateThreshold);
    c.def(kCheckValidationLabel);
    // Defined through zp::Args because of the many arguments, which the body reads by name; the
    // last argument supplies the value for @0.
    c.def("execute", kExecuteSig, [](zp::Args &a) { return execute(a); },
          "Searches the stage graph and returns the pipeline. With validX and validy None: the label-free search "
          "(_train_unsupervised_model). Otherwise the semi-supervised search: thresholds cleared, trainX and "
          "validX checked to be DataFrames (TypeError) and validy one-dimensional with one label per row of "
          "validX (ValueError), labels checked (0 and 1), candidates whose predict gives labels refused "
          "(scikit-learn outlier detectors such as IsolationForest: TypeError naming the candidate; wrap them in "
          "GeneralizedAnomalyModel(..., predict_function='decision_function', score_sign=-1)), the anomaly scorer "
          "when no scoring is set, a train/validation split as cv when none is set, the core's execute on the "
          "stacked labelled table (candidates trained on the training rows and scored on the validation rows), "
          "then the best model fitted on trainX (ValueError naming it when its predict returns only -1 and 1 on "
          "validX) and, with an evaluator, scored on the validation rows so that its best thresholds become the "
          "pipeline's. The evaluator counts a score equal to its threshold as anomalous and predict only a score "
          "above it, so each threshold is stored as the largest float below the evaluator's: predict then labels "
          "the validation rows as the evaluator did. random_state None warns and uses 42. total_execution_time "
          "is the whole search's budget in both modes; a search it cuts short warns how many paths it evaluated "
          "and scored (the core's execute).",
          {cpu});
    c.def(kAnomalyDb);
    c.def(kGetAnomalyDbLabel);
    c.def(kSetTrainValidationCv);
    c.def("predict", "(self, X, **kwargs)", &predict,
          "Labels the rows: the best estimator's scores compared with the thresholds (numpy broadcasting): -1 "
          "where a score is strictly greater, 1 where it is less or equal, NaN kept. An array of scores gives an "
          "n x k int64 array (n x 1 for a vector), a pandas object its own values; the values stay float while "
          "a NaN remains. Further keywords are ignored.");
    c.def("predict_proba", "(self, X)", &predict_proba, "The best estimator's raw scores for X, unchanged.");
    c.def("score", "(self, X, y)", &score,
          "With a best estimator and an evaluator: the evaluator's score of the raw scores against y. After a "
          "label-free search: the named scorer's metric of y and the -1/1 labels of predict, without the "
          "scorer's sign (a \"neg_\" name gives the positive error). Otherwise the search core's score.");
    c.def("__str__", "(self)", &describe, "The search core's printed form followed by the best thresholds.");
    c.def("__repr__", "(self)", &developer_form,
          "The class object and the instance's attribute dictionary; secret-looking settings of the environment "
          "configuration are shown as \"***\".");
    c.def(kTrainAndScore);
    c.def(kScoreStatistics);
    c.def(kGrubbsStat);
    c.def(kCriticalValue);
    c.def(kCheckG);
    c.def(kGrubbsThreshold);
    c.def("_kmean_threshold", "(self, x, test_length=1)", &kmean_threshold,
          "The cluster label (0 or 1) of every row of the two-dimensional `x`: scikit-learn's KMeans(n_clusters=2, "
          "random_state=0, n_init=1) fitted on all rows. `test_length` is not used.");
    c.def("_conformal_anomaly_threshold", "(self, input_series, prob=0.99)", &conformal_threshold,
          "get_ad_threshold(input_series, prob=prob) of the conformal score calibration module, imported when "
          "called.");
    c.def(kOtsuThreshold);
    c.def("_max_threshold", "(self, x, factor=1.1)", &max_threshold,
          "The largest non-NaN value times `factor` (NaN for all-NaN input; empty input raises ValueError).");
    c.def("_contamination_threshold", "(self, x, confidence_percentile=0.05)", &contamination_threshold,
          "The linear (1 - confidence_percentile) * 100 percentile of the non-NaN values (NaN when there are "
          "none); a level outside [0, 100] raises ValueError.");
    c.def("_adaptive_contamination_threshold", "(self, x, confidence_score=0.05)", &adaptive_contamination_threshold,
          "The repeated Grubbs test at significance 0.05 over the non-NaN values, at most trunc(n * "
          "confidence_score) removals (_get_anomaly_threshold_based_on_grubbs).");
    c.def("_qfunction_threshold", "(self, x, confidence_score=0.01)", &qfunction_threshold,
          "mean + z std of the non-NaN values, z = erfcinv(2 confidence_score) sqrt(2) (the standard normal "
          "quantile of upper-tail probability confidence_score); population deviation.");
    c.def("_medianabsolutedev_threshold", "(self, x, threshold=2.5)", &mad_threshold,
          "median + (threshold * MAD) / 0.6745 of the non-NaN values, MAD the unscaled median absolute "
          "deviation.");
    c.def("_std_threshold", "(self, x, threshold=1.0)", &std_threshold,
          "mean + threshold * std of the non-NaN values (population deviation, divisor n).");
    // Closes the builder after the last definition, so new methods must be added above this call.
    c.finish();
}
