// Label metrics of anomaly detectors whose label tables may carry a time column.
#include "zentra/py/module.hpp"
#include "zentra/domain/time_column.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {
// kAccuracy() yields the scikit-learn function, and the second pair of parentheses in the lambda
// below calls it.
const zp::LazyAttr kAccuracy{"sklearn.metrics", "accuracy_score"};
const zp::LazyAttr kBalancedAccuracy{"sklearn.metrics", "balanced_accuracy_score"};
}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Label metrics of anomaly detectors, with the time column left out of the label tables.";
    zp::def(m, "accuracy_score_with_time_column", "(y_true, y_pred, time_column=None)",
            [](py::object y_true, py::object y_pred, py::object time_column) {
                // The same time_column is applied to both tables, so a position given for one
                // holds for the other too.
                return kAccuracy()(zp::without_time_column(y_true, time_column),
                                   zp::without_time_column(y_pred, time_column));
            },
            "Accuracy of the labels; the column at position `time_column` (None or -1: none) is left out of "
            "label tables that carry it.");
    zp::def(m, "balanced_accuracy_score_with_time_column", "(y_true, y_pred, time_column=None)",
            [](py::object y_true, py::object y_pred, py::object time_column) {
                // Argument order matters here, because recall is averaged over the classes of the
                // first table. With truth 1, 1, 1, -1 and predictions all 1, the result is (1 + 0)
                // / 2 = 0.5, while plain accuracy gives 0.75.
                return kBalancedAccuracy()(zp::without_time_column(y_true, time_column),
                                           zp::without_time_column(y_pred, time_column));
            },
            "Balanced accuracy of the labels; the time column is left out as for the accuracy.");
}
