#include "zentra/domain/bagged_budget.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "zentra/parallel/budget_clock.hpp"
#include "zentra/py/libs.hpp"
#include "zentra/py/params.hpp"
#include "zentra/domain/member_threads.hpp"
#include "zentra/py/interrupts.hpp"

namespace zentra::py {

namespace {

const LazyAttr kRandomState{"numpy.random", "RandomState"};
const LazyAttr kGlobalRandomState{"numpy.random.mtrand", "_rand"};
constexpr std::int64_t kMaxInt = 2147483647;  // the seed bound of scikit-learn's bagging

}  // namespace

void fit_bagging_within(py::handle ensemble_handle, py::handle X, py::handle y, const zentra::search::Budget &budget,
                        const char *setting, const std::vector<double> &first_member_seconds, BudgetUse use) {
    py::object ensemble = py::reinterpret_borrow<py::object>(ensemble_handle);
    py::list models = ensemble.attr("bagging_models");
    // seconds of every member fitted so far: the expected time of a first member without a hint
    double all_seconds = 0.0;
    std::int64_t all_members = 0;
    py::list kept, kept_base;
    py::list base(read_param<py::object>(ensemble, "base_model"));
    std::int64_t fitted_all = 0, wanted_all = 0;
    MemberThreads threads(X, 1);  // the member thread rule for every member (one at a time)
    auto fit_all = [&] {
        for (std::size_t i = 0; i < models.size(); ++i) {
            py::object bagging = models[i];
            py::object n = bagging.attr("get_params")()["n_estimators"];
            const std::int64_t wanted = PyLong_Check(n.ptr()) && !PyBool_Check(n.ptr()) ? n.cast<std::int64_t>() : 0;
            wanted_all += std::max<std::int64_t>(wanted, 0);
            check_interrupt();
            // the larger of the mean of all members so far and the hint
            double first = all_members ? all_seconds / static_cast<double>(all_members) : 0.0;
            if (i < first_member_seconds.size() && !std::isnan(first_member_seconds[i]))
                first = std::max(first, first_member_seconds[i]);
            if (i > 0 && !budget.fits(first)) continue;  // left out
            LimitedTemplate limited(bagging, threads.threads());  // the members get the threads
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
            double own_seconds = 0.0;
            try {
                while (fitted < wanted) {
                    check_interrupt();
                    // a member starts only when its expected time (its regressor's mean so far) fits
                    if (fitted > 0 && !budget.fits(own_seconds / static_cast<double>(fitted))) break;
                    const double started = zentra::parallel::budget_clock();
                    if (!source.is_none()) {
                        py::object replay = kRandomState()();
                        replay.attr("set_state")(state);
                        bagging.attr("set_params")(py::arg("random_state") = replay);
                    }
                    bagging.attr("set_params")(py::arg("n_estimators") = fitted + 1);
                    bagging.attr("fit")(X, y);
                    ++fitted;
                    const double took = zentra::parallel::budget_clock() - started;
                    own_seconds += took;
                    all_seconds += took;
                    ++all_members;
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
    fit_all();
    ensemble.attr("bagging_models") = kept;
    ensemble.attr("base_model") = kept_base;
    if (fitted_all < wanted_all) {
        std::string text = std::string("the time budget (") + setting + ") ran out: the ensemble keeps " +
                           std::to_string(fitted_all) + " of its " + std::to_string(wanted_all) +
                           " bagged members (" + std::to_string(kept.size()) + " of " +
                           std::to_string(models.size()) + " leaders); the prediction intervals, percentiles of "
                           "the members' predictions, are affected: fewer members give narrower bounds (one "
                           "member, zero width). ";
        if (use == BudgetUse::members) {
            text += std::string("A larger ") + setting + " keeps more members in a fit after set_params rebuilds "
                    "the bagging regressors (until then they keep the counts kept here)";
        } else {
            text += std::string("The search spends ") + setting + " first and the members get what it leaves, best "
                    "leader first, each member only when its expected time still fits (a later leader's first "
                    "member is expected to take the mean of the members before it, so slow leaders crowd out "
                    "fast ones): a larger " + setting + " keeps more members where the search evaluated every "
                    "path (it gave no warning of its own), but where it did not, the larger budget also lets the "
                    "search score slower pipelines, which may lead with slower members and keep fewer. A " +
                    setting + " of None or below 0 fits every member";
        }
        if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) throw py::error_already_set();
    }
}

}  // namespace zentra::py
