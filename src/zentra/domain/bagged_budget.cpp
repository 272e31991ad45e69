#include "zentra/domain/bagged_budget.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include "zentra/py/libs.hpp"
#include "zentra/py/params.hpp"
#include "zentra/domain/path_search.hpp"

namespace zentra::py {

namespace {

const LazyAttr kRandomState{"numpy.random", "RandomState"};
const LazyAttr kGlobalRandomState{"numpy.random.mtrand", "_rand"};
constexpr std::int64_t kMaxInt = 2147483647;  // the seed bound of scikit-learn's bagging

}  // namespace

void fit_bagging_within(py::handle ensemble_handle, py::handle X, py::handle y, const zentra::search::Budget &budget,
                        const char *setting) {
    py::object ensemble = py::reinterpret_borrow<py::object>(ensemble_handle);
    py::list models = ensemble.attr("bagging_models");
    const bool one_thread = one_thread_table(X);
    py::list kept, kept_base;
    py::list base(read_param<py::object>(ensemble, "base_model"));
    std::int64_t fitted_all = 0, wanted_all = 0;
    auto fit_all = [&] {
        for (std::size_t i = 0; i < models.size(); ++i) {
            py::object bagging = models[i];
            py::object n = bagging.attr("get_params")()["n_estimators"];
            const std::int64_t wanted = PyLong_Check(n.ptr()) && !PyBool_Check(n.ptr()) ? n.cast<std::int64_t>() : 0;
            wanted_all += std::max<std::int64_t>(wanted, 0);
            if (i > 0 && budget.exhausted()) continue;  // left out
            if (one_thread) limit_member_threads(bagging);
            if (wanted < 1) {  // the bagging regressor's own error
                bagging.attr("fit")(X, y);
                continue;
            }
            // The members get the seeds a single fit of all of them would draw: a generator the
            // regressor draws from (numpy's global one for None) is replayed from its state at
            // the start for every added member, and afterwards advanced as that single fit would.
            py::object seeding = bagging.attr("get_params")()["random_state"];
            py::object source = py::none();
            if (seeding.is_none())
                source = kGlobalRandomState();
            else if (py::isinstance(seeding, kRandomState()))
                source = seeding;
            py::object state = source.is_none() ? py::none() : source.attr("get_state")();
            auto restore = [&] {
                bagging.attr("set_params")(py::arg("random_state") = seeding, py::arg("warm_start") = false);
                if (!source.is_none()) {
                    source.attr("set_state")(state);
                    source.attr("randint")(kMaxInt, py::arg("size") = wanted);
                }
            };
            bagging.attr("set_params")(py::arg("warm_start") = true);
            std::int64_t fitted = 0;
            try {
                while (fitted < wanted) {
                    if (!source.is_none()) {
                        py::object replay = kRandomState()();
                        replay.attr("set_state")(state);
                        bagging.attr("set_params")(py::arg("random_state") = replay);
                    }
                    bagging.attr("set_params")(py::arg("n_estimators") = fitted + 1);
                    bagging.attr("fit")(X, y);
                    ++fitted;
                    if (budget.exhausted()) break;
                }
            } catch (...) {
                restore();
                bagging.attr("set_params")(py::arg("n_estimators") = n);
                throw;
            }
            // a later fit of this regressor starts afresh
            restore();
            bagging.attr("set_params")(py::arg("n_estimators") = fitted);
            fitted_all += fitted;
            kept.append(bagging);
            if (i < base.size()) kept_base.append(base[i]);
        }
    };
    if (one_thread)
        with_one_thread(fit_all);
    else
        fit_all();
    ensemble.attr("bagging_models") = kept;
    ensemble.attr("base_model") = kept_base;
    if (fitted_all < wanted_all) {
        std::string text = std::string("the time budget (") + setting + ") ran out: the ensemble keeps " +
                           std::to_string(fitted_all) + " of its " + std::to_string(wanted_all) +
                           " bagged members (" + std::to_string(kept.size()) + " of " +
                           std::to_string(models.size()) + " leaders)";
        if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) throw py::error_already_set();
    }
}

}  // namespace zentra::py
