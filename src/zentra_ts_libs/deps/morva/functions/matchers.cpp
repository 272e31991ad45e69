// Sequence matchers for SequencePatternMatcher.
#include "zentra/py/module.hpp"
#include "zentra/domain/morva/convert.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zm = zentra::py::morva;

ZENTRA_MODULE(m) {
    m.doc() = "Sequence matchers: the engine matcher objects that SequencePatternMatcher holds.";
    zm::use_engine(m);
    zp::def(
        m, "subsequence", "(max_gap=-1)",
        [](py::object max_gap) {
            // The matcher class is looked up at each call and max_gap is passed unchanged, so its
            // range is checked by the engine. With max_gap=1 the pattern a, b matches a, x, b but
            // not a, x, y, b.
            return zentra::py::import_module(zm::kEngineModule).attr("EngineSubsequenceMatcher")(max_gap);
        },
        "A matcher of item-set sequences: the item-sets occur in order, each contained in the items of one "
        "observation, with at most max_gap observations between consecutive matches (0: adjacent; -1: no limit; "
        "other negative values raise TSErrorWithMessage).");
}
