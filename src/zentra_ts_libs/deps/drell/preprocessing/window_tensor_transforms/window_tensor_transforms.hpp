// The parts of the look-back window transformers module (window_tensor_transforms.cpp):
// the declared parameters, the method handles through which the classes call each other
// (so a subclass's override takes effect), the windowing every class shares, and one
// definer per class family.
//
// The windows are cut by the kernels of zentra/window straight into the final layout of
// each class, on several threads for large tables, with the GIL released.  When a
// subclass overrides the windowing (`_transform_forecasting`) or the elements are of a
// type the kernels do not compute with, the classes build their layouts from the window
// tensor with numpy instead.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "zentra/domain/flatten_windows.hpp"
#include "zentra/domain/window_params.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/tables.hpp"
#include "zentra/window/kernels.hpp"

namespace window_transforms {

namespace py = pybind11;
namespace zp = zentra::py;
namespace zw = zentra::window;
using zw::Index;

// ---------------------------------------------------------------- declared parameters

// What every window transformer reads: the column lists and the window sizes
// (zentra/domain/window_params.hpp, shared with the second transformer tree).
using Window = zp::WindowOf<py::object>;

// ... and the leading windows left out.
struct Cutting : Window {
    std::int64_t skip_observation = 0;

    template <class D>
    static void declare(D &d) {
        Window::declare(d);
        skip(d);
    }
    template <class D>
    static void skip(D &d) {
        d.param("skip_observation", &Cutting::skip_observation, 0, "Leading windows left out.");
    }
};

// TimeTensorTransformer: the window settings of both modes.
struct TensorParams : Cutting {
    py::object id_column;    // a position or a label, or None
    py::object time_column;
    py::object mode;         // any value is stored; transform refuses all but the two texts

    template <class D>
    static void declare(D &d) {
        declare_with(d, nullptr);
    }
    // The same parameters with another default time column (Flatten's "time").
    template <class D, class Time>
    static void declare_with(D &d, Time time_default) {
        Window::columns(d);
        d.param("id_column", &TensorParams::id_column, nullptr, "Entity column (mode 'classification').")
            .shown_as("column or None");
        d.param("time_column", &TensorParams::time_column, time_default, "Time stamp column (mode 'classification').")
            .shown_as("column or None");
        Window::sizes(d);
        Cutting::skip(d);
        d.param("mode", &TensorParams::mode, "forecasting", "'forecasting' or 'classification'.").shown_as("str");
    }
};

// ---------------------------------------------------------------- method handles

using TransformHandle = zp::Method<py::object(py::object, py::object, py::object)>;  // (self, X, y)
using InverseHandle = zp::Method<py::object(py::object, py::object)>;                 // (self, y)

// TimeTensorTransformer (base.cpp)
extern const zp::Method<void(py::object, py::object)> kCheckMetaData;  // _check_meta_data(data_shape)
extern const TransformHandle kFit, kTransform, kTransformForecasting, kTransformClassification;
// Flatten and the flatteners the exogenous-column flatteners hold (base.cpp, targets.cpp)
extern const TransformHandle kFlattenTransform, kLocalizedTransform, kNormalizedTransform, kDifferenceTransform;
extern const InverseHandle kLocalizedInverse, kNormalizedInverse, kDifferenceInverse;

// _apply_custom_transformer_func(func_list, values, col_prefix) and
// _apply_transformer_func(df, func_list, pd_func_list) (base.cpp)
extern const zp::Method<py::object(py::object, py::object, py::object, std::string)> kApplyCustom;
extern const zp::Method<py::object(py::object, py::object, py::object, py::object)> kApplyTransformerFunc;
// The window feature function of a feature name: the module's own table
// `_FEATURE_FUNCTIONS` first, then the catalogue's `mapper` (its KeyError for other names).
py::object feature_function(py::handle name);
// TimeTensorTransformer.fit itself.
py::object base_fit(py::object self, py::object X, py::object y);

// TimeTensorTransformer.transform itself: the base call of the subclasses.
py::object base_transform(py::object self, py::object X, py::object y);
py::object base_transform(py::object self, py::object X);  // y None

// The constructor hook of the classes that keep the base constructor's other window
// attributes: id_column and time_column None, mode "forecasting" (and skip_observation 0).
zp::InitHook base_defaults(bool skip_observation);

// The documentation of the target flatteners' inverse_transform.
inline constexpr const char *kInverseDoc =
    "Maps predictions for the rows of the most recent `transform` back to series values: one row per target "
    "row of that call, pred_win columns.  The values it uses are those of the latest transform (every call "
    "replaces them), so the predictions must come from that call's rows, one for one and in order.";

// Module globals read at call time (`mapper`, the classes the composite flatteners build).
extern zp::Globals G;

// ---------------------------------------------------------------- windowing (windowing.cpp)

// A validated table and the window geometry of one transformer (zentra/domain/flatten_windows.hpp),
// with the settings read for the call.
struct Cut : zp::WindowCut {
    Cutting params;        // the settings read for this call
};

// Table rows that `len`-row blocks of every window span (none when there is no window).
inline Index span(const Cut &c, Index len) { return c.span(len); }

// Threads for a copy of `bytes` bytes: one per kBytesPerThread, up to the pool's cap.
inline constexpr std::size_t kBytesPerThread = zp::kWindowBytesPerThread;
inline unsigned threads_for(std::size_t bytes) { return zp::window_threads(bytes); }

// X is a table check_array(X, accept_sparse=True, dtype=None) returns unchanged with no
// warning or error (zentra/domain/flatten_windows.hpp).
using zp::plain_table;

// The forecasting windowing's checks of X (the instance's length check on X's shape, frame
// values, check_array, the fitted check, the column count): the validated array.
py::array validated_table(py::object self, py::object X);
// The instance's own checks and the table's validation, then the window geometry.
Cut cut_for(py::object self, py::object X);
// The window geometry of a table already validated for this instance.
Cut cut_of(py::object self, py::array a);
// The window length of a look-back setting: an integer (TypeError for a float from lags).
Index window_length(py::handle lookback_win);
// An integer with Python's index rules (TypeError for floats and other non-integers).
Index as_index(py::handle v);
bool is_list(py::handle h);
// X.shape, or numpy's shape of X.
py::object shape_of(py::handle X);
// The transformer is in mode "forecasting".
bool forecasting(py::handle self);
// Mode "forecasting" with the class's own windowing: the kernels may cut the windows.
bool kernel_windowing(py::handle self);

// Layouts cut straight from the table: window_rows (W, L, F) or (W, L*F), base_targets
// (W, P, K) for P > 1, else (W, K) (zentra/domain/flatten_windows.hpp).
using zp::window_rows;
using zp::base_targets;
py::array flat_vector(const Cut &c);                                  // rows S .. n-1, row by row
// Row w*C + j: `len` values of column cols[j] from table row first + w.
py::array column_rows(const Cut &c, const std::vector<Index> &cols, Index first, Index len);
// The last look-back value of every (window, feature column) row, element type kept.
py::array last_values(const Cut &c);
// TimeTensorTransformer's forecasting windowing: (windows, targets).
py::tuple forecasting_windows(py::object self, py::object X);
py::tuple windows_of(const Cut &c);  // the same from a cut

// The window positions a list look-back selects, entry by entry (entry j: window column j).
inline std::vector<zw::Pick> list_picks(py::handle lookback, Index L, Index F) {
    return zp::window_picks(zp::Lookback(lookback), L, F);
}

// numpy layouts of a window tensor.
py::object reshape(py::handle a, py::ssize_t r, py::ssize_t k);
py::ssize_t ndim(py::handle a);
py::object column_vector(py::handle a);                                // reshape(-1, 1)
py::slice every();                                                     // `:`
py::object rows_per_column(py::handle windows);                        // (W*F, L) from (W, L, F)
py::object targets_per_column(py::handle targets, Index P, Index K);   // the per-column flatteners' targets
py::object flatten_targets(py::handle targets, Index P, Index K);      // Flatten's targets
py::object list_rows_from_windows(py::handle windows, py::handle lookback);

// The kernels of the target flatteners (targets.cpp), called without the GIL: every
// (window, column) row standardised by its mean and population deviation (its first
// differences when `differenced`), or differenced in the element type; the targets alike.
void standardised_kernel(const Cut &c, bool differenced, zw::Dest rows, zw::Dest targets, double *mean, double *sd,
                         unsigned threads);
void difference_kernel(const Cut &c, zw::Dest rows, zw::Dest targets, unsigned threads);

// ---------------------------------------------------------------- libraries

inline const zp::LazyAttr kCheckArray{"sklearn.utils.validation", "check_array"};
inline const zp::LazyAttr kCheckIsFitted{"sklearn.utils.validation", "check_is_fitted"};

// ---------------------------------------------------------------- class families

void define_base(py::module_ &m);        // TimeTensorTransformer, Flatten (base.cpp)
void define_features(py::module_ &m);    // the window feature transformers (features.cpp)
void define_flatteners(py::module_ &m);  // the target, tensor and exogenous-column flatteners (targets.cpp)
void define_tensor(py::module_ &m);      // TensorAggregateTransformer, TensorFlattenTransformer (tensor.cpp)
// LocalizedFlattenX, NormalizedFlattenX, DifferenceFlattenX (composite.cpp)
enum class Exogenous { difference, localized, normalized };
void define_exogenous(py::module_ &m, Exogenous which);

}  // namespace window_transforms
