// scikit-learn's iterative imputer whose fitted imputation sequence is kept, between
// calls, as plain dictionaries.
#include "zentra/py/module.hpp"
#include "zentra/py/objects.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Keeps a fitted scikit-learn iterative imputer free of the library's record objects between
// calls, by storing them as plain dictionaries. Each of the three overrides calls the library's
// method, converts the records and empties the library's list; `transform` first does the reverse.
// The two attributes `imputation_sequence_` and `new_imputation_sequence_` hand the records back
// and forth, so the order of converting first and emptying second must be kept.
zp::Persistent iterative_cls, triplet_cls;

// False for an attribute that is absent as well as for an empty one, so both conversions can be
// called in any state and then change nothing.
bool holds_items(py::handle self, const char *name) {
    py::object obj = py::reinterpret_borrow<py::object>(self);
    return zp::attr_readable(obj, name) && py::len(obj.attr(name)) > 0;
}

// An empty list leaves the stored dictionaries alone. `fit` depends on this, because its records
// are already converted when it gets here.
py::object forward_conversion(py::object self) {
    if (!holds_items(self, "imputation_sequence_")) return py::none();
    py::list stored;
    for (py::handle record : self.attr("imputation_sequence_")) stored.append(record.attr("_asdict")());
    self.attr("new_imputation_sequence_") = stored;
    return py::none();
}
const zp::Method kForward{"_forward_conversion", "(self)", forward_conversion,
                          "Keeps the library's imputation records as dictionaries in new_imputation_sequence_ "
                          "(nothing when there are no records)."};

py::object back_to_original(py::object self) {
    if (!holds_items(self, "new_imputation_sequence_")) return py::none();
    py::list records;
    // Each dictionary's keys become keyword arguments, so they must match the record's field names
    // exactly.
    for (py::handle d : self.attr("new_imputation_sequence_"))
        records.append(triplet_cls.obj()(**py::reinterpret_borrow<py::dict>(d)));
    self.attr("imputation_sequence_") = records;
    return py::none();
}
const zp::Method kBack{"_back_to_original", "(self)", back_to_original,
                       "Makes the library's imputation records again from new_imputation_sequence_ (nothing when "
                       "it holds none)."};

// scikit-learn's `fit` calls `self.fit_transform`, which is the override below. That call has
// already stored the dictionaries and emptied the list, so the conversion here finds nothing and
// keeps them.
py::object fit(py::object self, py::object X, py::object y) {
    py::object out = iterative_cls.obj().attr("fit")(self, X, y);
    kForward(self);
    self.attr("imputation_sequence_") = py::list();
    return out;
}

py::object fit_transform(py::object self, py::object X, py::object y) {
    // Called on the library class with `self` passed in; going through the instance would land in
    // this override again without end.
    py::object out = iterative_cls.obj().attr("fit_transform")(self, X, y);
    kForward(self);
    self.attr("imputation_sequence_") = py::list();
    return out;
}

py::object transform(py::object self, py::object X) {
    // Never fitted: the library's own transform reports it (no stored form is made up).
    const bool stored = zp::attr_readable(self, "new_imputation_sequence_");
    // If the library's transform throws, the records stay in `imputation_sequence_` and the
    // dictionaries are empty. The next call then has nothing to convert back and uses those
    // records as they are.
    if (stored) {
        kBack(self);
        self.attr("new_imputation_sequence_") = py::list();
    }
    py::object out = iterative_cls.obj().attr("transform")(self, X);
    kForward(self);
    self.attr("imputation_sequence_") = py::list();
    return out;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "scikit-learn's iterative imputer with an imputation sequence that pickles as plain dictionaries.";
    // Must come first: scikit-learn offers `IterativeImputer` in `sklearn.impute` only after this
    // experimental module has been imported.
    m.attr("enable_iterative_imputer") = zentra::py::import_module("sklearn.experimental.enable_iterative_imputer");
    m.attr("IterativeImputer") = zentra::py::import_module("sklearn.impute").attr("IterativeImputer");
    m.attr("_ImputerTriplet") = zentra::py::import_module("sklearn.impute._iterative").attr("_ImputerTriplet");
    // Both classes are held for the methods above, which use them at every call.
    iterative_cls = m.attr("IterativeImputer");
    triplet_cls = m.attr("_ImputerTriplet");
    zp::ClassBuilder c(m, "ExtendedIterativeImputer", {m.attr("IterativeImputer")},
                       "IterativeImputer whose fitted imputation sequence is held, outside a call, as a list of "
                       "dictionaries in `new_imputation_sequence_` (`imputation_sequence_` is then empty); the "
                       "library's records exist again only while `transform` runs.");
    c.def(kForward);
    c.def(kBack);
    c.def("fit", "(self, X, y=None)", fit, "The library's fit, then the records kept as dictionaries.");
    c.def("fit_transform", "(self, X, y=None)", fit_transform,
          "The library's fit_transform, then the records kept as dictionaries.");
    c.def("transform", "(self, X)", transform,
          "The library's transform with the records restored for the call and kept as dictionaries again after it.");
    c.finish();
}
