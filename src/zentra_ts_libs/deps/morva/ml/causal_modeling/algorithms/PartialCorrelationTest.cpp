// The lagged partial-correlation test: the conditional-independence tester of the MMPC
// search.
#include "zentra/domain/causal_tests.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zc = zentra::py::causal;

// Only the constructor is written out here. The data handover and the test itself come from the zc
// method records registered below, so a change to the statistic has to be made there, not in this
// module.
ZENTRA_MODULE(m) {
    m.doc() = "The lagged partial-correlation test of conditional independence used by the MMPC search.";
    zp::ClassBuilder c(m, "PartialCorrelationTest", {},
                       "Conditional-independence tester: is series x, `tau_max` steps in the past, independent of "
                       "series y at the present step, given the recent past of y and of conditioning series? "
                       "`measure` names it; `set_data` hands it the data array of one search; `run_test` answers "
                       "with a p-value. The statistic is the linear partial-correlation test (least squares with "
                       "intercept, Student-t p-value), computed in C++ on the data's columns in place with the GIL "
                       "released. A tester holds the data of one search at a time: searches that run at the same "
                       "time need a tester each (the MMPC search core tests on its own data set when it holds "
                       "this tester unchanged).");
    // Sets nothing but the name of the measure. A new tester therefore has no data set of its own
    // to test on, and set_data must come before run_test.
    c.init("(self)", {},
           [](zp::Args &args) { args.self().attr("measure") = py::str("Partial Correlation Test"); },
           "A tester with `measure` set to \"Partial Correlation Test\"; `data`, `T` and `N` come with "
           "`set_data`.");
    // set_data replaces the data for every holder of the same tester object, which is why two
    // searches must not interleave their calls on one.
    c.def(zc::kSetData);
    c.def(zc::kRunTest);
    c.def(zc::kCallLinearCorrelation);
    c.finish();
}
