// The options of one job as typed data: the table of the option fields, read once from the
// wrapper's or the runner's arguments, and the keywords the runner hands to the wrapper.
#include <variant>

#include "anomaly_job.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/workers.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace zentra_anomaly_job::detail {

bool Member::is(const char *enumeration, const char *name) const {
    return zp::py_eq(object, member(enumeration, name));
}

std::string Member::name() const { return py::str(object.attr("name")); }

namespace {

// Where an option field lives in JobOptions.
using FieldRef = std::variant<py::object JobOptions::*, Member JobOptions::*, bool JobOptions::*>;

struct OptionField {
    const char *name;  // the parameter of both signatures
    FieldRef field;
    bool passed_on;    // one of the runner's keywords to the wrapper
};

// The options of both entries, in the wrapper's parameter order (the runner's differs only
// in its first parameter, `dataName`, and its `outputdataName`, which are read apart).
const OptionField kFields[] = {
    {"execution_mode", &JobOptions::execution_mode, true},
    {"train_test_split_ratio", &JobOptions::train_test_split_ratio, true},
    {"feature_columns", &JobOptions::feature_columns, true},
    {"target_columns", &JobOptions::target_columns, true},
    {"time_column", &JobOptions::time_column, true},
    {"time_format", &JobOptions::time_format, true},
    {"algorithm_type", &JobOptions::algorithm_type, true},
    {"num_estimators", &JobOptions::num_estimators, true},
    {"dag_type", &JobOptions::dag_type, true},
    {"total_execution_time", &JobOptions::total_execution_time, true},
    {"execution_time_per_pipeline", &JobOptions::execution_time_per_pipeline, true},
    {"execution_type", &JobOptions::execution_type, true},
    {"lookback_win", &JobOptions::lookback_win, true},
    {"observation_window", &JobOptions::observation_window, true},
    {"scoring_method", &JobOptions::scoring_method, true},
    {"scoring_threshold", &JobOptions::scoring_threshold, true},
    {"prediction_type", &JobOptions::prediction_type, true},
    {"anomaly_estimator", &JobOptions::anomaly_estimator, true},
    {"n_jobs", &JobOptions::n_jobs, true},
    {"from_service", &JobOptions::from_service, false},
};

}  // namespace

JobOptions read_options(const zp::Args &a, Entry entry) {
    JobOptions o;
    const bool wrapper = entry == Entry::wrapper;
    o.data = a[wrapper ? "data" : "dataName"];
    if (!wrapper) o.output_name = a["outputdataName"];
    zp::require_worker_count(a["n_jobs"], zp::Where::argument(wrapper ? "anomaly_run_driver_wrapper" : "anomaly_run_driver",
                                                              "n_jobs"));
    for (const OptionField &f : kFields) {
        if (!wrapper && !f.passed_on) continue;  // the runner has no `from_service`
        const py::object &value = a[f.name];
        std::visit(
            [&](auto ref) {
                using T = std::remove_reference_t<decltype(o.*ref)>;
                if constexpr (std::is_same_v<T, bool>)
                    o.*ref = zp::py_truth(value);
                else if constexpr (std::is_same_v<T, Member>)
                    o.*ref = Member{value};
                else
                    o.*ref = value;
            },
            f.field);
    }
    return o;
}

py::dict wrapper_keywords(const JobOptions &o) {
    py::dict out;
    for (const OptionField &f : kFields) {
        if (!f.passed_on) continue;
        std::visit(
            [&](auto ref) {
                using T = std::remove_cv_t<std::remove_reference_t<decltype(o.*ref)>>;
                if constexpr (std::is_same_v<T, bool>)
                    out[f.name] = py::bool_(o.*ref);
                else if constexpr (std::is_same_v<T, Member>)
                    out[f.name] = (o.*ref).object;
                else
                    out[f.name] = o.*ref;
            },
            f.field);
    }
    return out;
}

}  // namespace zentra_anomaly_job::detail
