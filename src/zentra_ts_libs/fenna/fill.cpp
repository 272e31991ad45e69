// The constant-or-statistic gap-filling imputer as an operator; the class itself is the
// implementation.
#include "zentra/py/module.hpp"
#include "zentra/domain/operator_docs.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace od = zentra::py::opdoc;

namespace {

// One column is transformed in either mode, the last one; the flag decides whether the originals
// are kept. With a timestamp and two data columns, True gives four columns out and the default
// False gives two.
constexpr const char *kAppendTransform =
    "When set to True applies transformation on the last column and appends all\n"
    "original columns to the right of the transformed column. So output will have columns in order,\n"
    "                input:\n"
    "                timestamp, col_a\n"
    "                output\n"
    "                timestamp, transformed_col_a, col_a\n"
    "                input:\n"
    "                timestamp, col_a, col_b\n"
    "                output\n"
    "                timestamp, transformed_col_b, col_a, col_b\n"
    "If append_tranform is set to False, on transformed column along with timestamp will be returned and original "
    "columns\n"
    "will be dropped.\n"
    "                input:\n"
    "                timestamp, col_a\n"
    "                output\n"
    "                timestamp, transformed_col_a";
// The row for this text accepts a list such as [0] or the bare number -1, so a single column still
// has to be written as a list.
constexpr const char *kTimeInput =
    "This parameter tells the forecasting modeling the absolute location of the timestamp column.\n"
    "For specifying time stamp location put value in array e.g., [0] if 0th column is time stamp. The array is to "
    "support\n"
    "multiple timestamps in future. If ts_icol_loc = -1 that means no timestamp is provided and all data is\n"
    "time series. With ts_icol_loc=-1, the model will assume all the data is ordered and equally sampled.";
constexpr const char *kTimeOutput =
    "This parameter tells the interpolator the absolute location of the timestamp column location in the output of "
    "the\n"
    "interpolator, if set to -1 then timestamp will not be includeded otherwise it will be included on specified "
    "column\n"
    "number. if ts_ocol_loc is specified outside range i.e., < 0 or > 'total number of columns' then timestamp is\n"
    "appended at 0 i.e., the first column in the output of the interpolator.";
constexpr const char *kDefaultValue =
    "This is the default value that will be used by interpolator in cases where it is needed,\n"
    "e.g., in case of fill interpolator it is filled with default_value.";
// With the defaults, imputer_fill_type 'value' and a fill value of 0.0, gaps become 0.0. Choosing
// 'mean' or 'median' makes this number irrelevant, even when the caller sets it.
constexpr const char *kFillValue =
    "A single numeric value to be filled for all missings. \n"
    "ONLY works when 'imputer_fill_type' is specified as 'value', will be ignored if 'mean' or 'median' is "
    "specified for 'imputer_fill_type'.";

}  // namespace

// Publishes the imputer class directly, so there is no implementing class, argument hook or method
// list as in operators that wrap their model. The work here is to describe the class by schemas,
// and the hyper-parameter names and defaults must therefore fit its own constructor.
ZENTRA_MODULE(m) {
    m.doc() = "The operator `fill` over the gap-filling imputer class itself.";
    // Needed before the hyper-parameter rows, because np.nan is the default of
    // missing_val_identifier. NaN is unequal even to itself, so code that looks for this marker
    // cannot rely on ==.
    py::module_ np = zentra::py::import_module("numpy");
    m.attr("np") = np;
    constexpr const char *kFrom = "zentra_ts_libs.transforms.imputers";
    m.attr("model_to_be_wrapped") = zp::import_attr(kFrom, "fill");
    od::bind_fenna(m);
    // The input location may be a list or -1, but the output location is a single integer. The
    // fill value may also be null, whereas default_value must be a number.
    m.attr("_hyperparams_schema") = od::hyperparams({
        {"append_tranform", kAppendTransform, od::typed("boolean"), py::bool_(false)},
        {"ts_icol_loc", kTimeInput,
         od::any_of(od::list({od::array_of(od::typed("integer")), od::enum_of(od::list({py::int_(-1)}))})),
         py::int_(-1)},
        {"ts_ocol_loc", kTimeOutput, od::typed("integer"), py::int_(-1)},
        {"missing_val_identifier", "Missing value to be imputed.", od::any_value(), np.attr("nan")},
        {"default_value", kDefaultValue, od::typed("number"), py::int_(0)},
        {"imputer_fill_type", "Categories of 'Fill' imputer.",
         od::enum_of(od::names({"value", "median", "mean"})), py::str("value")},
        {"imputer_fill_value", kFillValue,
         od::any_of(od::list({od::typed("number"), od::typed("integer"), od::null_enum()})), py::float_(0.0)},
    });
    m.attr("_input_fit_schema") = od::fit_arguments(od::names({"X"}), true);
    // X is described as a plain table, not a nullable one, so a transform call needs actual data.
    m.attr("_input_transform_schema") = od::arguments(od::names({"X"}), false, od::object({{"X", od::table()}}));
    m.attr("_output_transform_schema") = od::table_result();
    // The schemas are read back from the module, so this has to follow the assignments above. The
    // pairs cover fit and transform, since an imputer has no predict step to describe.
    m.attr("_combined_schemas") =
        od::combined({od::operator_description(), "fill", kFrom, {"transformer", "imputer"},
                      {{"hyperparams", m.attr("_hyperparams_schema")},
                       {"input_fit", m.attr("_input_fit_schema")},
                       {"input_transform", m.attr("_input_transform_schema")},
                       {"output_transform", m.attr("_output_transform_schema")}}});
    // Hands over the imported class itself where other operators pass a class built for the
    // purpose.
    od::publish(m, "fill", m.attr("model_to_be_wrapped"), m.attr("_combined_schemas"));
}
