// The base of the interpolating series imputers.
#include <limits>

#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

struct ImputerParams {
    template <class D>
    static void declare(D &d) {
        d.param("time_column", -1, "Position of the time column, -1 for none.");
        d.param("missing_values", std::numeric_limits<double>::quiet_NaN(), "The marker of a missing cell.");
        d.param("enable_fillna", true, "Whether the imputer fills what is left missing at the edges.");
    }
};

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The base of the interpolating series imputers.";
    // Deriving from the lag-matrix base gives these imputers its lag views, so one of them
    // serves as the base imputer of a lag-matrix imputer.
    py::object lag_base = zp::import_attr("zentra_ts_libs.deps.drell.imputation.base", "TSImputer");
    zp::ClassBuilder c(m, "TSImputer", {lag_base},
                       "Series imputer: fills the missing cells of a table of series (rows in time order). "
                       "`selected_options` is None until an imputer that selects among candidates has selected one. "
                       "Subclasses define `transform`; `fit_transform` fits, then transforms.");
    c.init<ImputerParams>([](zp::Args &a) { a.self().attr("selected_options") = py::none(); });
    c.finish();
}
