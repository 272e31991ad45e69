// Language selection for the message catalogue.
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

ZENTRA_MODULE(m) {
    m.doc() = "Language selection for the message catalogue.";
    zp::ClassBuilder c(m, "GlobalizationUtil", {}, "Chooses the locale of the message catalogue.");
    // Reads no setting or environment variable; messages.cpp calls it once, while its module
    // initialises, to pick the catalogue to load.
    c.def_static("get_language", "()", []() { return std::string("en"); },
                 "The locale of the message catalogue: always \"en\".");
    c.finish();
}
