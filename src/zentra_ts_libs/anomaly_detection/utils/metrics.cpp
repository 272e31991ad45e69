// Evaluation metrics of anomaly labels and scores: time-column and point-adjusted score
// functions, and the areas under the precision-recall and ROC curves.
#include <cstdint>
#include <string>
#include <vector>

#include "zentra/py/module.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/objects.hpp"
#include "zentra/domain/time_column.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// The name a scorer shows for a wrapped metric: the metric's own name with a suffix.
std::string wrapped_name(py::handle self, const char *suffix) {
    // A metric without a __name__ is shown as "metric". Suffixes add up when wrappers are nested:
    // f1_score inside a point adjustment inside a time-column score is named
    // "f1_score_pa_with_time_column".
    py::object metric = self.attr("metric");
    py::object name = zp::attr_or(metric, "__name__", py::none());
    return (name.is_none() ? std::string("metric") : py::str(name).cast<std::string>()) + suffix;
}

// These objects are built from names; the curve and area functions are obtained with the call
// operator where a score is computed, as in kPrCurve().
const zp::LazyAttr kPrCurve{"sklearn.metrics", "precision_recall_curve"};
const zp::LazyAttr kRocCurve{"sklearn.metrics", "roc_curve"};
const zp::LazyAttr kAuc{"sklearn.metrics", "auc"};

// Declares the constructor parameters for init and is filled again by read in __call__, so both
// sides share one list of names.
struct TimeColumnParams {
    py::object metric;
    py::object time_column;
    template <class D>
    static void declare(D &d) {
        d.param("metric", &TimeColumnParams::metric, nullptr, "The score function (y_true, y_pred, **kw).");
        d.param("time_column", &TimeColumnParams::time_column, nullptr,
                "Position of the time column in the label tables; None or -1 for none.");
    }
};

struct PointAdjustParams {
    py::object metric;
    // The default 0.2 also stands in declare and in the signature of get_pa_metric, and the three
    // have to agree.
    double K = 0.2;
    template <class D>
    static void declare(D &d) {
        d.param("metric", &PointAdjustParams::metric, nullptr, "The score function (y_true, y_pred, **kw).");
        d.param("K", &PointAdjustParams::K, 0.2,
                "Share of a true anomaly segment that must be flagged for the whole segment to count as found.");
    }
};

// Point adjustment: a segment of consecutive true anomalies with at least a share K of its
// points flagged is flagged as a whole.
py::object point_adjust(py::object y_true, py::object y_pred, py::object pos_label, double K) {
    // Works in three steps: turn both inputs into boolean arrays, walk the true segments to decide
    // which to fill, then write pos_label into a copy of the predictions.
    auto np = zp::lib::numpy();
    // Flattening lets a one-column table be treated like a plain label vector. No copy is required
    // here because the true labels are just read.
    py::object t = np.attr("asarray")(y_true).attr("ravel")();
    // np.array copies where asarray might not, and the assignment near the end writes into p;
    // without the copy the caller's predictions would change.
    py::object p = np.attr("array")(y_pred).attr("ravel")();
    if (zp::length(t) != zp::length(p))
        zp::raise(PyExc_ValueError, "y_true and y_pred must have the same length, got " +
                                        std::to_string(zp::length(t)) + " and " + std::to_string(zp::length(p)));
    // The comparison works per element. Forcing a bool, C-ordered array makes it valid to walk the
    // data through a plain pointer below.
    auto is_true = np.attr("asarray")(t.attr("__eq__")(pos_label), py::arg("dtype") = np.attr("bool_"))
                       .cast<py::array_t<bool, py::array::c_style | py::array::forcecast>>();
    auto is_flag = np.attr("asarray")(p.attr("__eq__")(pos_label), py::arg("dtype") = np.attr("bool_"))
                       .cast<py::array_t<bool, py::array::c_style | py::array::forcecast>>();
    const auto n = static_cast<std::size_t>(is_true.size());
    std::vector<std::uint8_t> flag(n, 0);
    {
        ::zentra::py::WithoutGil release;
        // The GIL is released in this block, so it works on raw buffers and the C++ vector; Python
        // objects must not be created or changed until the block ends.
        const bool *tt = is_true.data();
        const bool *ff = is_flag.data();
        std::size_t i = 0;
        while (i < n) {
            if (!tt[i]) {
                ++i;
                continue;
            }
            // j moves to the first point after the segment, so j - i is its length, and hits
            // counts the flagged points within it.
            std::size_t j = i, hits = 0;
            while (j < n && tt[j]) hits += ff[j++] ? 1 : 0;
            // With K = 0.2, one hit in five points is enough (1 >= 1.0) but one in six is not (1 <
            // 1.2). The test for hits > 0 keeps a segment without flags unflagged even when K is
            // 0.
            if (hits > 0 && double(hits) >= K * double(j - i))
                for (std::size_t k = i; k < j; ++k) flag[k] = 1;
            // Continues after the segment, so the scan visits the points a constant number of
            // times and adjacent anomalies are judged as one segment.
            i = j;
        }
    }
    py::array_t<bool> mask(static_cast<py::ssize_t>(n));
    for (std::size_t i = 0; i < n; ++i) mask.mutable_data()[i] = flag[i] != 0;
    // Points outside the mask keep their prediction, so false alarms and segments below the share
    // stay as they were. Empty input skips the assignment.
    if (n > 0) p[mask] = pos_label;
    return p;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Evaluation metrics of anomaly labels and anomaly scores.";
    py::object base = zp::lib::sklearn_base().attr("BaseEstimator");

    zp::ClassBuilder tc(m, "TimeColumnScore", {base},
                        "A score function whose label tables carry a time column: the column is left out of "
                        "the true labels and of the predictions before `metric` runs.");
    tc.init<TimeColumnParams>();
    tc.def(
        "__call__", "(self, y_true, y_pred, **kwargs)",
        [](zp::Args &a) {
            const auto p = zp::read<TimeColumnParams>(a.self());
            // Index 0 of the arguments is self, so 1 and 2 are the label tables. Both lose the
            // same column position before metric sees them.
            return p.metric(zp::without_time_column(a[1], p.time_column),
                            zp::without_time_column(a[2], p.time_column), **a.var_kwargs());
        },
        "metric(y_true without the time column, y_pred without it, **kwargs).");
    tc.property("__name__", [](py::object self) { return wrapped_name(self, "_with_time_column"); },
                "The wrapped metric's name with the suffix \"_with_time_column\".");
    tc.finish();

    zp::ClassBuilder pa(m, "PointAdjustedScore", {base},
                        "A point-adjusted score function: every true anomaly segment of which at least a share "
                        "`K` of the points is flagged counts as flagged as a whole.");
    pa.init<PointAdjustParams>();
    pa.def(
        "__call__", "(self, y_true, y_pred, **kwargs)",
        [](zp::Args &a) {
            const auto p = zp::read<PointAdjustParams>(a.self());
            py::dict kw = a.var_kwargs();
            // pos_label is read but not removed from kw, so when the caller gives one, the
            // adjustment and the metric use the same label.
            py::object pos = kw.contains("pos_label") ? py::object(kw["pos_label"]) : py::object(py::int_(-1));
            return p.metric(a[1], point_adjust(a[1], a[2], pos, p.K), **kw);
        },
        "metric(y_true, the point-adjusted y_pred, **kwargs); the anomaly label is `pos_label` (default -1).");
    pa.property("__name__", [](py::object self) { return wrapped_name(self, "_pa"); },
                "The wrapped metric's name with the suffix \"_pa\".");
    pa.finish();

    py::module_ mod = m;
    zp::def(m, "score_with_time_column", "(metric, time_column=None)",
            [mod](py::object metric, py::object time_column) {
                // An instance of a module-level class is returned because pickle can restore it by
                // class name and attributes, which does not work for a function made inside
                // another function.
                return mod.attr("TimeColumnScore")(py::arg("metric") = metric, py::arg("time_column") = time_column);
            },
            "A picklable score function (y_true, y_pred, **kw) that leaves the time column out of the label "
            "tables before `metric` runs.");
    zp::def(m, "get_pa_metric", "(metric, K=0.2)",
            [mod](py::object metric, py::object K) {
                return mod.attr("PointAdjustedScore")(py::arg("metric") = metric, py::arg("K") = K);
            },
            "A picklable point-adjusted score function (y_true, y_pred, **kw) over `metric`.");
    zp::def(m, "pr_auc_score", "(y_true, y_score, pos_label=-1)",
            [](py::object y_true, py::object y_score, py::object pos_label) {
                // precision_recall_curve returns precision first and recall second. auc expects x
                // before y, hence the swapped order c[1], c[0] that puts recall on the x axis.
                py::tuple c = kPrCurve()(y_true, y_score, py::arg("pos_label") = pos_label);
                return kAuc()(c[1], c[0]);
            },
            "Area under the precision-recall curve, `pos_label` the positive (anomalous) class and higher "
            "scores more anomalous.");
    zp::def(m, "roc_auc_score", "(y_true, y_score, pos_label=-1)",
            [](py::object y_true, py::object y_score, py::object pos_label) {
                // roc_curve returns the false positive rate before the true positive rate, which
                // is already the x, y order auc expects.
                py::tuple c = kRocCurve()(y_true, y_score, py::arg("pos_label") = pos_label);
                return kAuc()(c[0], c[1]);
            },
            "Area under the ROC curve, `pos_label` the positive (anomalous) class and higher scores more "
            "anomalous.");
}
