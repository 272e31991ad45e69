// Judging anomaly scores against ground-truth labels: the best threshold of every score
// column, the ROC and PR areas, and one quality number over the columns.
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "zentra/anomaly/score_kernels.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace za = zentra::anomaly;

namespace {

// The lookup happens when area calls the handle, and the function found is then applied to labels
// and scores.
const zp::LazyAttr kRocAuc{"sklearn.metrics", "roc_auc_score"};
const zp::LazyAttr kAveragePrecision{"sklearn.metrics", "average_precision_score"};

// The order is tied to the row numbers used in score: results[0] is stored under the first name
// and results[5] under the last. Moving a name means moving its index there too.
constexpr const char *kResultNames[] = {"best_f_measures", "best_thresholds", "best_anomaly_acc",
                                        "best_thresholds_anomaly_acc", "auc_roc", "auc_pr"};

// The first loop counts the classes over all labels, the second counts predictions and hits over
// the scores. For scores 0.9, 0.4, 0.2 with labels 1, 0, 1 and threshold 0.4, two rows are
// predicted anomalous and one of them is an anomaly. The normal row at 0.4 is not below the
// threshold, so the result is (0.0, 0.5, 0.5).
py::object accuracy_for_threshold(py::object self, py::object scores, py::object labels, double threshold) {
    zp::f64_array s = zp::as_f64(scores);
    zp::f64_array l = zp::as_f64(labels);
    const py::ssize_t ns = s.size(), nl = l.size();
    const double *sv = s.data(), *lv = l.data();
    std::size_t true_pos = 0, true_neg = 0, pred_pos = 0, hit_pos = 0, hit_neg = 0;
    for (py::ssize_t i = 0; i < nl; ++i) {
        const auto c = za::label_class(lv[i]);
        true_pos += c == 1;
        true_neg += c == 0;
    }
    for (py::ssize_t i = 0; i < ns; ++i) {
        // Two comparisons instead of one and its negation: for a NaN score both are false, so the
        // row enters neither prediction.
        const bool anomalous = sv[i] >= threshold, normal = sv[i] < threshold;
        pred_pos += anomalous;
        // Scores may outnumber the labels. Such extra rows still count as predicted positives, but
        // there is no label to compare them with.
        if (i < nl) {
            const auto c = za::label_class(lv[i]);
            hit_pos += anomalous && c == 1;
            hit_neg += normal && c == 0;
        }
    }
    const double acc_anom = true_pos == 0 ? 1.0 : static_cast<double>(hit_pos) / static_cast<double>(true_pos);
    const double acc_norm = true_neg == 0 ? 1.0 : static_cast<double>(hit_neg) / static_cast<double>(true_neg);
    // The order of the cases matters: with no anomalies the value is 1.0 even if rows were
    // predicted anomalous, and the second case guards the division by pred_pos.
    const double overall = true_pos == 0   ? 1.0
                           : pred_pos == 0 ? 0.0
                                           : static_cast<double>(hit_pos) / static_cast<double>(pred_pos);
    return py::make_tuple(acc_norm, acc_anom, overall);
}
const zp::Method kAccuracyForThreshold{
    "compute_accuracy_for_threshold", "(self, scores, test_data_label_col, threshold)", accuracy_for_threshold,
    "The tuple (acc_norm, acc_anom, overall_acc) at `threshold`: rows scoring at or above it are predicted "
    "anomalous, rows below it normal (a NaN score is neither). Labels count by their integer part: 1 anomaly, "
    "0 normal, any other value neither class. acc_norm is the share of normal rows predicted normal, acc_anom "
    "the share of anomalies predicted anomalous (each 1.0 when its class is empty), and overall_acc the "
    "anomaly precision (1.0 without anomalies, 0.0 when no row is predicted anomalous)."};

// numpy sorts in ascending order with NaN at the end, so the slice from -k holds the k largest
// entries. For [3, NaN, 1, 2] and k = 2 the tail is [3, NaN] and the mean is 3. With k equal to or
// above the length the whole array is averaged.
py::object average_return_score(py::object self, py::object attribute_wise_score, py::object topk_param) {
    py::object np = zp::lib::numpy();
    py::object sorted = np.attr("sort")(attribute_wise_score);
    if (zp::py_gt(py::int_(zp::length(sorted)), topk_param)) {
        // Negation through the Python number protocol works on the parameter as given, without a
        // C++ integer conversion. It returns a new reference, which reinterpret_steal takes over.
        py::object tail = sorted[py::slice(py::reinterpret_steal<py::object>(PyNumber_Negative(topk_param.ptr())),
                                           py::none(), py::none())];
        return np.attr("nanmean")(tail);
    }
    return np.attr("nanmean")(sorted);
}
const zp::Method kAverageReturnScore{
    "get_average_return_score", "(self, attribute_wise_score, topk_param)", average_return_score,
    "The mean of the non-NaN entries among the `topk_param` largest entries of the array (all of them when it "
    "has at most `topk_param` entries); NaN entries sort last, so a NaN among the top k reduces the count."};

// The pandas pairing of one column: scores and labels side by side by index label, with
// infinities as NaN and every row holding a NaN dropped, as a float table.
zp::f64_array paired_rows(py::object scores, py::object labels) {
    py::object pd = zp::lib::pandas(), np = zp::lib::numpy();
    py::object frame = pd.attr("DataFrame");
    py::object joined = pd.attr("concat")(py::make_tuple(frame(scores), frame(labels)), py::arg("axis") = 1);
    py::list infinities;
    infinities.append(py::float_(std::numeric_limits<double>::infinity()));
    infinities.append(py::float_(-std::numeric_limits<double>::infinity()));
    // Must come before dropna, which by default removes NaN but keeps infinities.
    joined = joined.attr("replace")(infinities, np.attr("nan"));
    return zp::as_f64(joined.attr("dropna")().attr("values").attr("astype")(np.attr("float64")));
}

// Builds the thresholds to try, in ascending order; since sweep takes the first maximum, that
// order makes the lowest of equally good thresholds win.
py::object candidate_thresholds(const za::SortedColumn &col) {
    const double lo = za::lower_threshold(col.min(), col.max());
    const double hi = za::upper_threshold(col.min(), col.max());
    // With few distinct scores each of them is a candidate, plus one bound on either side: 3
    // distinct scores give 5 thresholds. From 1000 distinct values on, a fixed grid keeps the work
    // per column bounded.
    if (col.distinct() < 1000) {
        std::vector<double> u = col.unique();
        zp::f64_array out = zp::new_f64({static_cast<py::ssize_t>(u.size() + 2)});
        double *d = out.mutable_data();
        d[0] = lo;
        std::copy(u.begin(), u.end(), d + 1);
        d[u.size() + 1] = hi;
        return out;
    }
    const double step = (hi - lo) / 1000.0;
    // arange starts at lo and leaves out the end value apart from rounding, so the grid has about
    // 1000 points and hi is normally not among them.
    return zp::lib::numpy().attr("arange")(lo, hi, step);
}

// The zeros are the result for a column where no candidate gives a usable maximum.
struct ColumnResult {
    double best_f = 0, best_f_threshold = 0, best_acc = 0, best_acc_threshold = 0;
};

// Searches one column for its two best thresholds. The column is sorted once, the three measures
// are computed for each candidate, and the F-measure is derived from the first two. Both inputs
// must be contiguous and equally long, because raw pointers go to the kernel with the length of
// scores alone.
ColumnResult sweep(py::object self, const zp::f64_array &scores, const zp::f64_array &labels) {
    const auto n = static_cast<std::size_t>(scores.size());
    // The optional lets the column be built inside the block that runs without the GIL and still
    // live on after it.
    std::optional<za::SortedColumn> sorted;
    {
        ::zentra::py::WithoutGil release;
        sorted.emplace(scores.data(), labels.data(), n);
    }
    const za::SortedColumn &col = *sorted;
    zp::f64_array thresholds = zp::as_f64(candidate_thresholds(col));
    const auto m = static_cast<std::size_t>(thresholds.size());
    const double *t = thresholds.data();
    // Started at zero because the override path may skip a candidate, which then takes part in the
    // search with 0 for each measure.
    std::vector<double> acc_norm(m, 0.0), acc_anom(m, 0.0), anomaly_acc(m, 0.0), f(m);
    // The kernel measures all thresholds in one call without the GIL, but that would bypass a
    // subclass's own compute_accuracy_for_threshold. So it is used just when the class's own
    // method is in force.
    if (kAccuracyForThreshold.runs_own(self)) {
        ::zentra::py::WithoutGil release;
        col.measures(t, m, acc_norm.data(), acc_anom.data(), anomaly_acc.data());
    } else {
        // an override is asked candidate by candidate; its index and type errors skip the candidate
        for (std::size_t i = 0; i < m; ++i) {
            try {
                // unpacked as `a, b, c = ...`: a result of another length is an error of its own
                py::list r = py::list(kAccuracyForThreshold(self, scores, labels, t[i]));
                if (r.size() != 3)
                    zp::raise(PyExc_ValueError, r.size() < 3 ? "not enough values to unpack (expected 3, got " +
                                                                   std::to_string(r.size()) + ")"
                                                             : std::string("too many values to unpack (expected 3)"));
                // All three values are converted before the first is stored, so a conversion that
                // fails leaves no half-written candidate.
                const double v0 = zp::as_real(r[0], "acc_norm"), v1 = zp::as_real(r[1], "acc_anom"),
                             v2 = zp::as_real(r[2], "overall_acc");
                acc_norm[i] = v0;
                acc_anom[i] = v1;
                anomaly_acc[i] = v2;
            } catch (py::error_already_set &e) {
                // The ValueError raised above for a wrong length is not in this list, so it ends
                // the evaluation instead of skipping the candidate.
                if (!e.matches(PyExc_IndexError) && !e.matches(PyExc_TypeError)) throw;
            }
        }
    }
    za::f_measures(acc_norm.data(), acc_anom.data(), m, f.data());
    ColumnResult r;
    // The two searches are independent, and the best F-measure and the best anomaly precision
    // often lie at different thresholds. A negative index means no maximum was found, and the
    // defaults stay.
    if (const auto i = za::first_nanmax(f.data(), m); i >= 0) {
        r.best_f = f[i];
        r.best_f_threshold = t[i];
    }
    if (const auto i = za::first_nanmax(anomaly_acc.data(), m); i >= 0) {
        r.best_acc = anomaly_acc[i];
        r.best_acc_threshold = t[i];
    }
    return r;
}

// An area metric of scikit-learn, or 1 when it is undefined for the column.
double area(const zp::LazyAttr &metric, py::object labels, py::object scores) {
    try {
        return py::cast<double>(metric()(labels, scores));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return 1.0;
    }
}

// Works column by column: pair scores with labels, skip the column if too few rows survive,
// otherwise sweep thresholds and compute the two areas. The six measures are then stored as
// attributes, one value per column, and the configured one is reduced to a single number.
// best_thresholds is cleared first, so an evaluation that fails midway does not leave old ones.
py::object score(py::object self, py::object anomaly_scores, py::object test_data_labels) {
    self.attr("best_thresholds") = py::none();
    if (anomaly_scores.is_none()) return py::int_(0);
    py::object np = zp::lib::numpy();
    py::tuple shape = py::tuple(anomaly_scores.attr("shape"));
    // A one-dimensional input counts as a single column.
    const py::ssize_t num_cols = shape.size() > 1 ? py::cast<py::ssize_t>(shape[1]) : 1;
    const py::ssize_t num_rows = py::cast<py::ssize_t>(shape[0]);
    const bool frame = zp::lib::is_data_frame(anomaly_scores);
    // One-dimensional labels serve all score columns; otherwise column c of the labels belongs to
    // column c of the scores.
    const bool shared_labels = py::len(py::tuple(test_data_labels.attr("shape"))) == 1;
    py::object validation = self.attr("score_validation");
    // One row per measure and one entry per column. A skipped column keeps these zeros and so
    // lowers the average instead of dropping out of it.
    std::vector<std::vector<double>> results(6, std::vector<double>(static_cast<std::size_t>(num_cols), 0.0));
    py::object all = py::slice(py::none(), py::none(), py::none());
    for (py::ssize_t c = 0; c < num_cols; ++c) {
        // A single column is passed on whole, since paired_rows can build a frame from a
        // one-dimensional input and from an n x 1 table alike.
        py::object column = num_cols == 1 ? anomaly_scores
                            : frame       ? anomaly_scores.attr("iloc")[py::make_tuple(all, c)]
                                          : anomaly_scores[py::make_tuple(all, c)];
        py::object labels = shared_labels ? np.attr("array")(test_data_labels) : test_data_labels[py::make_tuple(all, c)];
        zp::f64_array rows = paired_rows(column, labels);
        const py::ssize_t valid = rows.ndim() == 2 ? rows.shape(0) : 0;
        if (num_rows == 0) zp::raise(PyExc_ZeroDivisionError, "division by zero");
        const double share = static_cast<double>(valid) / static_cast<double>(num_rows);
        // With the default limit of 0.5, a column with 4 valid rows out of 10 is skipped and one
        // with 5 is evaluated. The separate test for zero covers a limit of 0, where an empty
        // column would otherwise reach the sweep.
        if (zp::py_lt(py::float_(share), validation) || valid == 0) continue;
        if (rows.shape(1) < 2) zp::raise(PyExc_IndexError, "the paired table has no label column");
        // A column cut from a row-major table is not contiguous in memory; sweep hands plain
        // pointers to the kernel and needs neighbouring values.
        py::object col_scores = np.attr("ascontiguousarray")(rows[py::make_tuple(all, 0)]);
        py::object col_labels = np.attr("ascontiguousarray")(rows[py::make_tuple(all, 1)]);
        const ColumnResult r = sweep(self, zp::as_f64(col_scores), zp::as_f64(col_labels));
        const auto k = static_cast<std::size_t>(c);
        results[0][k] = r.best_f;
        results[1][k] = r.best_f_threshold;
        results[2][k] = r.best_acc;
        results[3][k] = r.best_acc_threshold;
        // The conversion truncates toward zero, so the areas see labels by their integer part, as
        // the threshold measures do.
        py::object int_labels = col_labels.attr("astype")(zentra::py::import_module("builtins").attr("int"));
        results[4][k] = area(kRocAuc, int_labels, col_scores);
        results[5][k] = area(kAveragePrecision, int_labels, col_scores);
    }
    // Stored before the reduction, which reads the chosen array back through its attribute. The
    // per-column results are therefore available even when the method or metric name is unknown.
    for (std::size_t i = 0; i < 6; ++i) {
        zp::f64_array a = zp::new_f64({num_cols});
        std::copy(results[i].begin(), results[i].end(), a.mutable_data());
        self.attr(kResultNames[i]) = a;
    }
    py::object method = self.attr("scoring_method"), metric = self.attr("scoring_metric");
    auto is = [](py::handle v, const char *text) { return zp::py_eq(v, py::str(text)); };
    // Links each scoring_metric name to the attribute that holds its per-column values; both
    // reductions below use the same table.
    const char *by_metric[][2] = {{"roc_auc", "auc_roc"},
                                  {"anomaly_f1", "best_f_measures"},
                                  {"anomaly_acc", "best_anomaly_acc"},
                                  {"pr_auc", "auc_pr"}};
    // Remains the result when the method or the metric matches none of the names.
    py::object ret = py::int_(0);
    if (is(method, "average")) {
        for (auto &[name, attr] : by_metric)
            if (is(metric, name)) {
                // Skipped columns count with their zero: values 0.9, 0.7 and a skipped third
                // column average to about 0.53.
                ret = np.attr("nanmean")(self.attr(attr));
                break;
            }
    } else if (is(method, "topk")) {
        py::object k = self.attr("scoring_topk_param");
        // Written as "not greater than 0", so a NaN is refused too, while 1 is accepted.
        if (!zp::py_gt(k, py::int_(0))) zp::raise(PyExc_Exception, "scoring_topk_param is not > 1");
        for (auto &[name, attr] : by_metric)
            if (is(metric, name)) {
                ret = kAverageReturnScore(self, self.attr(attr), k);
                break;
            }
    }
    self.attr("ret_score") = ret;
    return ret;
}

// Returns what the last score call stored, so it is None for anomaly_f1 before the first
// evaluation. Calling score with None resets that array but leaves the one for anomaly_acc as it
// was.
py::object best_thresholds(py::object self) {
    py::object metric = self.attr("scoring_metric");
    auto is = [&](const char *text) { return zp::py_eq(metric, py::str(text)); };
    if (is("roc_auc")) zp::raise(PyExc_Exception, "Not Applicable for roc_auc.");
    if (is("anomaly_f1")) return self.attr("best_thresholds");
    if (is("anomaly_acc")) return self.attr("best_thresholds_anomaly_acc");
    if (is("pr_auc")) zp::raise(PyExc_Exception, "Not Applicable for pr_auc.");
    zp::raise(PyExc_Exception, "Unknown scoring metric.");
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Judging anomaly scores against ground-truth labels (1 anomaly, 0 normal).";

    zp::ClassBuilder c(
        m, "AnomalyScoreEvaluator", {},
        "Judges anomaly scores (one column per detector output, higher is more anomalous) against "
        "ground-truth labels coded 1 (anomaly) and 0 (normal); labels coded otherwise (-1/1) belong to "
        "neither class of the threshold measures and give a meaningless score without an error.\n\n"
        "For every score column it searches the threshold that maximises the F-measure, here the harmonic "
        "mean of the normal-row hit rate and the anomaly hit rate (not of precision and recall), and the one "
        "that maximises the anomaly precision; it also computes scikit-learn's ROC area and average "
        "precision, where an area that is undefined for the column (one class only) is recorded as 1. "
        "`score` reduces the measure named by `scoring_metric` (\"anomaly_f1\", \"anomaly_acc\", \"roc_auc\", "
        "\"pr_auc\") over the columns by `scoring_method`: \"average\" (the mean over all columns) or "
        "\"topk\" (the mean over the `scoring_topk_param` best columns). A column whose share of valid rows "
        "(finite score and label) is below `score_validation` is skipped and counts as 0 in both "
        "reductions. A method or metric outside these names gives the score 0.");
    c.init("(self, scoring_method='average', scoring_metric='anomaly_f1', scoring_topk_param=5, score_validation=0.5)",
           {}, [](zp::Args &a) {
               // Creates each result attribute up front, so get_best_thresholds returns None
               // instead of failing on a missing attribute when nothing has been scored yet.
               for (const char *name : {"ret_score", "best_f_measures", "best_thresholds", "best_anomaly_acc",
                                        "best_thresholds_anomaly_acc", "auc_roc", "auc_pr"})
                   a.self().attr(name) = py::none();
           });
    // This is the same Method object that sweep asks about overrides, so the registered method and
    // the one compared there cannot drift apart.
    c.def(kAccuracyForThreshold);
    c.def(kAverageReturnScore);
    c.def("score", "(self, anomaly_scores, test_data_labels)", score,
          "Evaluates every score column against the labels (one label column shared by all score columns, or "
          "one per score column) and returns the reduced quality (higher is better), also kept as `ret_score`. "
          "Scores and labels are paired by index label and rows with a NaN or infinite score or label are "
          "dropped. The threshold candidates are the score range widened by 0.1 % on both sides and the "
          "distinct scores (fewer than 1000 of them) or a grid of 1000 steps; among equal maxima the lowest "
          "threshold wins. None as the scores returns 0 and clears only `best_thresholds`. \"topk\" with "
          "`scoring_topk_param` of 0 or less raises \"scoring_topk_param is not > 1\".");
    c.def("get_best_thresholds", "(self)", best_thresholds,
          "The per-column thresholds of `scoring_metric`: those of the best F-measure (\"anomaly_f1\") or of "
          "the best anomaly precision (\"anomaly_acc\"); the area metrics have no threshold.");
    c.finish();
}
