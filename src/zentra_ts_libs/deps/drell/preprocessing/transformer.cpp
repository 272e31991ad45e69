// Series transformers: the role markers the windowed pipelines test steps for.
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

py::object float_table(py::object X) {
    auto np = zp::lib::numpy();
    py::object a = np.attr("asarray")(zp::lib::is_data_frame(X) ? X.attr("to_numpy")() : X, np.attr("float64"));
    if (a.attr("ndim").cast<int>() != 2) zp::raise(PyExc_ValueError, "TSStandardScaler expects a 2-D table.");
    return a;
}

void check_fitted(py::object self) { zp::import_attr("sklearn.utils.validation", "check_is_fitted")(self, "mean_"); }

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Series transformers and the markers of their roles in the windowed pipelines.";
    zp::ClassBuilder xy(m, "XYScaler", {},
                        "Marker of a step that transforms the table and the target together: without "
                        "`fit_transform` it is fitted with (X, y) and applied with (X, y); at prediction with X.");
    xy.finish();
    zp::ClassBuilder dual(m, "DualTransformer", {},
                          "Marker of a step whose `inverse_transform` maps predictions back to the target's scale.");
    py::object dual_cls = dual.finish();

    py::object base = zp::lib::sklearn_base();
    zp::ClassBuilder sc(m, "TSStandardScaler", {base.attr("BaseEstimator"), base.attr("TransformerMixin"), dual_cls},
                        "Standardises every column with its training mean and standard deviation (0 read as 1). "
                        "`target_columns` (set by the pipeline that runs it) says which columns forecasts belong "
                        "to: `inverse_transform` maps a forecast table of P blocks of T target columns back, "
                        "column j with the scale of target j mod T.");
    sc.init("(self)");
    sc.attr("target_columns", py::none());
    sc.def("fit", "(self, X, y=None)",
           [](py::object self, py::object X, py::object y) {
               auto np = zp::lib::numpy();
               py::object a = float_table(X);
               py::object sd = np.attr("nanstd")(a, py::arg("axis") = 0);
               self.attr("mean_") = np.attr("nanmean")(a, py::arg("axis") = 0);
               self.attr("scale_") = np.attr("where")(np.attr("greater")(sd, 0), sd, 1.0);
               self.attr("n_features_in_") = a.attr("shape")[py::int_(1)];
               return self;
           },
           "Keeps the column means in `mean_` and standard deviations in `scale_`.");
    sc.def("transform", "(self, X)",
           [](py::object self, py::object X) {
               check_fitted(self);
               py::object a = float_table(X);
               return (a - self.attr("mean_")) / self.attr("scale_");
           },
           "(X - mean_) / scale_, as a new array.");
    sc.def("inverse_transform", "(self, X)",
           [](py::object self, py::object X) {
               check_fitted(self);
               auto np = zp::lib::numpy();
               py::object a = np.attr("asarray")(X, np.attr("float64"));
               const bool flat = a.attr("ndim").cast<int>() == 1;
               if (flat) a = a.attr("reshape")(-1, 1);
               py::object targets = self.attr("target_columns");
               py::object cols = targets.is_none() ? np.attr("arange")(zp::length(self.attr("mean_")))
                                                   : np.attr("asarray")(targets, np.attr("intp"));
               const auto T = zp::length(cols);
               const auto width = a.attr("shape")[py::int_(1)].cast<py::ssize_t>();
               if (T == 0) zp::raise(PyExc_ValueError, "TSStandardScaler has no target columns to map back to.");
               py::object which = cols[np.attr("mod")(np.attr("arange")(width), T)];
               py::object out = a * self.attr("scale_")[which] + self.attr("mean_")[which];
               return flat ? out.attr("ravel")() : out;
           },
           "Forecasts back to the targets' scale: column j takes the mean and scale of target j mod T.");
    sc.finish();
}
