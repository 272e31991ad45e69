// Package-wide constants: learning types, size classes, column roles, the input
// limits of each learning type and size class, data-set kinds and seeds.
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Row limits shared by every size class, and the column limit of each.
constexpr long kRowMax = 50000;
constexpr long kColumnMax = 100;

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Package-wide constants: learning types, size classes, column roles and input limits.";

    const char *forecasting = "forecasting";
    const char *anomaly = "timeseries_anomaly_prediction";
    m.attr("LEARNING_TYPE_TIMESERIES_FORECASTING") = forecasting;
    m.attr("LEARNING_TYPE_TIMESERIES_ANOMALY_PREDICTION") = anomaly;

    const char *sizes[] = {"S", "M", "L", "XL"};
    m.attr("TSHIRT_SIZE_SMALL") = sizes[0];
    m.attr("TSHIRT_SIZE_MEDIUM") = sizes[1];
    m.attr("TSHIRT_SIZE_LARGE") = sizes[2];
    m.attr("TSHIRT_SIZE_EXTRA_LARGE") = sizes[3];

    m.attr("COLUMN_ROLE_TARGET") = "target";
    m.attr("COLUMN_ROLE_FEATURE") = "feature";
    m.attr("COLUMN_ROLE_SUPPORTING_FEATURE") = "supporting feature";
    m.attr("COLUMN_ROLE_TIMESTAMP") = "timestamp";
    m.attr("COLUMN_ROLE_ANOMALY_LABEL") = "anomaly label";

    const char *ROW = "row", *COLUMN = "column", *MIN = "min", *MAX = "max", *THRESHOLD = "threshold",
               *HOLDOUT_MIN = "holdout_min", *HOLDOUT_MAX = "holdout_max", *HOLDOUT_MAX_RATIO = "holdout_max_ratio";
    m.attr("ROW") = ROW;
    m.attr("COLUMN") = COLUMN;
    m.attr("MIN") = MIN;
    m.attr("MAX") = MAX;
    m.attr("THRESHOLD") = THRESHOLD;
    m.attr("HOLDOUT_MIN") = HOLDOUT_MIN;
    m.attr("HOLDOUT_MAX") = HOLDOUT_MAX;
    m.attr("HOLDOUT_MAX_RATIO") = HOLDOUT_MAX_RATIO;

    // The largest holdout share is the exact fraction 1/3 (the holdout warnings put it
    // into words), the other limits are row and column counts.
    py::object one_third = zp::import_attr("fractions", "Fraction")(1, 3);
    auto size_limits = [&](py::dict &lt) {
        for (const char *size : sizes) {
            py::dict rows, cols, entry;
            rows[MAX] = kRowMax;
            cols[MAX] = kColumnMax;
            entry[ROW] = rows;
            entry[COLUMN] = cols;
            lt[size] = entry;
        }
    };
    py::dict f_rows, f;
    f_rows[MIN] = 50;
    f_rows[THRESHOLD] = 100;
    f_rows[HOLDOUT_MAX_RATIO] = one_third;
    f[ROW] = f_rows;
    size_limits(f);
    py::dict a_rows, a;
    a_rows[MIN] = 50;
    a_rows[HOLDOUT_MIN] = 10;
    a_rows[HOLDOUT_MAX] = 10000;
    a_rows[HOLDOUT_MAX_RATIO] = one_third;
    a[ROW] = a_rows;
    size_limits(a);
    py::dict limits;
    limits[forecasting] = f;
    limits[anomaly] = a;
    m.attr("INPUT_DATA_LIMITATION") = limits;

    // Kinds of data set named in the input-check messages (" in the training data").
    py::list members;
    members.append(py::make_tuple("TRAINING", "training"));
    members.append(py::make_tuple("HOLDOUT", "holdout"));
    members.append(py::make_tuple("INPUT", "input"));
    m.attr("DataType") = zp::import_attr("enum", "Enum")("DataType", members, py::arg("module") = m.attr("__name__"),
                                                         py::arg("qualname") = "DataType");

    m.attr("VERBOSE") = false;
    m.attr("GLOBAL_DEFAULT_SEED") = 42;
}
