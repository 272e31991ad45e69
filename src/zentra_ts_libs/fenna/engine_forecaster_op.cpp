// The engine forecaster as an operator: 21 hyper-parameters, combined algorithm values
// ("hw_additive") split into algorithm and variant, further keywords passed on.
#include "zentra/py/module.hpp"
#include "zentra/domain/operator_docs.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace od = zentra::py::opdoc;

namespace {

// These texts go to the matching rows of _hyperparams_schema, where they inform the user and check
// nothing; limits that are enforced sit in the type part of a row. Adjacent literals join with
// nothing between them, so each line carries its own \n, and dropping one runs two lines of help
// together.
constexpr const char *kDesc_algorithm =
    "Algorithm that is used to initialize the prediction model. Currently supported are 'hw' i.e. holtwinters,\n"
    "'arima','bats', autoforecaster i.e., BATS model with Box-Conx transformation. Algorithm specific parameters\n"
    "also need to be specified.\n"
    "Additive and multiplicative variants of the Holt-Winters Seasonal forecasting method. This implementation of\n"
    "the Holt-Winter algorithm variants assumes that the data it receives satisfy the above conditions.\n"
    "Any pre-processing the data needs in order to satisfy the above assumptions should take place prior to model\n"
    "updates and calls for prediction. This approach was followed in order to allow any type of pre-processing\n"
    "(for example for filling missing values) on the data, independent of the H-W core calculations.\n"
    "Implementation of BATS (Box-Cox transform, ARMA errors, Trend, and Seasonal components) Algorithms\n"
    "Reference: a 2011 journal article on forecasting time series with complex seasonal patterns\n"
    "using exponential smoothing."
    "\n"
    "If algorithm = autoforecaster, This trains all models and to keep running statistics on their forecasting\n"
    "errors as updates are requested. The error statistics are used to continually update the selection\n"
    "of the best model, which is used to do the forecasts in the super class. The algorithm becomes initialized as\n"
    "soon as the first algorithm becomes initialized so as to allow forecasts as soon as possible. It continues to\n"
    "rate new algorithms as they become initialized and/or subsequent updates are applied.";
// With the default True the error history is used in full; the False case looks back over a window
// of recent updates, which is why error_horizon_length stands beside it in the signature.
constexpr const char *kDesc_use_full_error_history =
    "(ARIMA and HoltWinters (hw) ONLY) Trains arima model using full\n"
    "error history from the data. If False, then only the last errorHorizonLength updates will be considered in the\n"
    "values returned. The resulting instance:\n"
    "1. does not force a model if suitable orders and/or coefficients can not be found. This can result in a model\n"
    "which can not be initialized.\n"
    "2.picks the required amount of training data automatically.\n"
    "3.finds the AR order automatically.\n"
    "4. finds the MA order automatically.\n"
    "5.finds the difference order automatically.";
constexpr const char *kDesc_error_horizon_length =
    "(ARIMA ONLY) This parameter is used only when algroithm='arima' or tarvo.Forecasters.arima, this is error horizon for\n"
    "error in arima model.";
constexpr const char *kDesc_force_model =
    "(ARIMA ONLY) If True, then force the selection of a model based on the given orders, regardless of suitability. If False,\n"
    "then the model may never become initialized if suitable coefficients for the training data can not be identified.";
// The default of -1 falls under the non-positive case, so unless the caller gives a count, the
// amount of training data follows from the largest AR and MA orders.
constexpr const char *kDesc_min_training_data =
    "(ARIMA ONLY) The amount of training data to use to learn the coefficients. May be non-positive, in which case the minimum\n"
    "amount of training data will be determined by the pMax and qMax values.";
constexpr const char *kDesc_p_min =
    "(ARIMA ONLY) Minimum AR order to be selected during training. Must be 0 or larger.";
// The spellings pMin and pMax in the text stand for the keywords p_min and p_max. The default of
// -1 selects the maximum supported order. The rule that p_max is not below p_min ties two keywords
// together, and the schema rows, which look at one keyword each, do not express it.
constexpr const char *kDesc_p_max =
    "(ARIMA ONLY) Maximum AR order to be selected during training. If less than 0, then the maximum supported order will be used,\n"
    "otherwise, must be at least as large as pMin.";
constexpr const char *kDesc_q_min =
    "(ARIMA ONLY) Minimum MA order to be selected during training. Must be 0 or larger.";
// Unlike p_max, this keyword defaults to 0 and not to -1. Together with q_min=0 that leaves 0 as
// the one MA order to choose from, until the caller raises q_max or passes a negative value.
constexpr const char *kDesc_q_max =
    "(ARIMA ONLY) Maximum MA order to be selected during training. If less than 0, then the maximum supported order will be used,\n"
    "otherwise, must be at least as large as qMin.";
// This keyword yields to a combined algorithm value: hyperparams_of replaces it when algorithm
// already names the variant. The schema also admits None here.
constexpr const char *kDesc_algorithm_type =
    "(HoltWinters(hw) ONLY, i.e. when algorithm=tarvo.Forecasters.hw or algorithm='hw')\n"
    "`additive` provides implementation of the additive variant of the Holt-Winters Seasonal forecasting method.\n"
    "The additive variant has the seasonal and trend/slope components enter the forecasting function in an\n"
    "additive manner (see ref. 1), as in\n"
    "For more information, see the forecasting textbook given as ref. 1."
    "\n"
    "y(t+h) = L(t) + t*H(t) + S(t+h)\n"
    "where\n"
    "t = latest time for which the model has been updated\n"
    "h = number of steps ahead for which a forecast is desired\n"
    "L(t) = is the level estimate at time t\n"
    "H(t) = is the slope at time t\n"
    "S(t+h) = is the seasonal component at time t + h.\n"
    "`multiplicative`, provides implementation of the multiplicative variant of the Holt-Winters Seasonal forecasting\n"
    "method. The multiplicative variant has the seasonal and trend/slope components enter the forecasting function\n"
    "in a multiplicative manner (see ref. 1, page 329 of the cited book).\n"
    "y(t+h) = (L(t) + t* H(t)) * S(t+h)";
// The product in the text is the wait before a first forecast when the season is computed. With
// samples_per_season=12 and initial_training_seasons=2 that is 24 points; with the defaults it is
// 2 * 2 = 4.
constexpr const char *kDesc_samples_per_season =
    "(hw ONLY)\n"
    "Season length, or if compute_seasonality is True, then the maximum season to allow. If used as a maximum season,\n"
    "then identification of the season length (and thus forecasting) can not happen until samples_per_season\n"
    "* initial_training_seasons of data are provided.";
constexpr const char *kDesc_initial_training_seasons =
    "(hw ONLY) Number of seasons to use in training. Must be greater than 1.";
constexpr const char *kDesc_compute_seasonality =
    "(hw ONLY) If true then automatically compute seasonality.";
constexpr const char *kDesc_error_history_length =
    " (hw ONLY)";
constexpr const char *kDesc_box_cox_transform =
    "(BATS(bats) ONLY, i.e. when algorithm=tarvo.Forecasters.bats or algorithm='bats')\n"
    "Only estimate Box-Cox parameter if True; otherwise, ignore Box-Cox transform";
// A column is given as a list, such as [0], while the marker -1 is given bare.
// integer_list_or_none_marker describes both forms.
constexpr const char *kDesc_ts_icol_loc =
    "This parameter tells the forecasting model the absolute location of the timestamp column. For specifying\n"
    "time stamp location put value in array e.g., [0] if 0th column is time stamp. The array is to support\n"
    "multiple timestamps in future. If ts_icol_loc = -1 that means no timestamp is provided and all data is\n"
    "time series. With ts_icol_loc=-1, the model will assume all the data is ordered and equally sampled.";
constexpr const char *kDesc_prediction_horizon =
    "The number of time points to predict into the future.";
constexpr const char *kDesc_log_transform =
    "Whether a log transform of the data should be applied before fitting the estimator.";
// The keyword is still accepted, and hyperparams_of puts it in the dict with the others.
constexpr const char *kDesc_lookback_win =
    "Not currently utilized.";
// For a table of four columns with ts_icol_loc=[0], the default of -1 makes columns 1, 2 and 3 the
// targets.
constexpr const char *kDesc_target_column_indices =
    "This parameter tells the forecasting model the absolute location of the target column(s) that need to be\n"
    "used for training model(s). While fiting the specified column(s) are used for training and are predicted\n"
    "subsequently in the predict function. Default is -1 which will assume all columns except timestamp\n"
    "are targets.";
constexpr const char *kDesc_debug =
    "";

// The defaults written here appear again as Python values in the rows of _hyperparams_schema. The
// two must be changed together, or the documented default differs from the one a call gets. The
// closing **kwargs feeds the last loop of hyperparams_of.
constexpr const char *kSignature =
    "(self, algorithm='hw', use_full_error_history=True, error_horizon_length=1, force_model=False, "
    "min_training_data=-1, p_min=0, p_max=-1, q_min=0, q_max=0, algorithm_type='additive', samples_per_season=2, "
    "initial_training_seasons=2, compute_seasonality=False, error_history_length=1, box_cox_transform=False, "
    "ts_icol_loc=-1, prediction_horizon=1, log_transform=True, lookback_win=1, target_column_indices=-1, "
    "debug=False, **kwargs)";

// The 21 keywords in order, a combined Holt-Winters value split, then the further keywords.
py::dict hyperparams_of(py::module_ &, zp::Args &a) {
    // Both values are held in locals first, so that the split can change them before they are
    // written over the plain arguments.
    py::object algorithm = a["algorithm"];
    py::object algorithm_type = a["algorithm_type"];
    // The underscore test guards cut[1]: a string with at least one underscore splits into two
    // parts or more, so the index exists. A plain 'hw' or 'arima' skips the block and keeps the
    // algorithm_type the caller gave.
    if (zp::contains(algorithm, py::str("_"))) {
        py::list cut = algorithm.attr("split")("_");
        py::object second = cut[1];
        // The second part has to be one of the two variants before anything is cut.
        // 'hw_multiplicative' becomes algorithm 'hw' and type 'multiplicative', even if the caller
        // also passed algorithm_type='additive'. 'arimax_palr' has an underscore too, but 'palr'
        // is no variant, so the name stays whole.
        if (zp::py_eq(second, py::str("additive")) || zp::py_eq(second, py::str("multiplicative"))) {
            algorithm = cut[0];
            algorithm_type = second;
        }
    }
    // The dict starts from the arguments as the caller gave them, and the next two lines replace
    // the pair that the split may have changed. In the other order the unsplit 'hw_additive' would
    // come back.
    py::dict hp = od::named_arguments(a);
    hp["algorithm"] = algorithm;
    hp["algorithm_type"] = algorithm_type;
    // Further keywords are added last, each under its own name and with its value unchanged, at
    // the same level as the declared ones and not in a nested dict.
    for (auto item : a.var_kwargs()) hp[item.first] = item.second;
    return hp;
}

// The label is worked out at each call from the object's _hyperparams, so it follows the value
// stored there: 'arima' gives 'TarvoForecaster_arima'. The value must be a string, because
// Python's + refuses to join a str with another type.
py::object viz_label(py::object self) {
    return py::str("TarvoForecaster_") + py::dict(self.attr("_hyperparams"))["algorithm"];
}

// Matches either a list of integers or the bare number -1. So [0] and [1, 2] fit, and -1 fits, but
// a bare 0 fits neither branch and has to be written [0]. The marker is the number -1; Python's
// None does not match.
py::dict integer_list_or_none_marker() {
    return od::any_of(od::list({od::array_of(od::typed("integer")), od::enum_of(od::list({py::int_(-1)}))}));
}

// Gives a schema fragment to be added to a row beside its type. The bound is inclusive, so
// minimum(2) for initial_training_seasons accepts 2 and refuses 1, which is the "greater than 1"
// of its text.
py::dict minimum(std::int64_t v) { return od::object({{"minimum", py::int_(v)}}); }

}  // namespace

// Runs once, when the module is loaded. It fetches the forecaster class, builds the implementing
// class around it, stores the schemas as module attributes, and at the end joins them and
// publishes the operator. Later steps read attributes set by earlier ones, so the order matters.
ZENTRA_MODULE(m) {
    m.doc() = "The operator `TarvoForecaster` over the engine forecaster.";
    constexpr const char *kFrom = "zentra_ts_libs.tarvo.engine_forecaster_wrappers";
    m.attr("model_to_be_wrapped") = zp::import_attr(kFrom, "TarvoForecaster");
    od::bind_fenna(m);
    od::ImplTable table{"_TarvoForecasterImpl", kSignature};
    // The hook turns the declared arguments and further keywords into one dict of
    // hyper-parameters. Without it a combined value such as 'hw_additive' would not be split.
    table.convert = hyperparams_of;
    // Adds a method that the implementing class defines itself, beside the ones listed below that
    // go to the wrapped forecaster.
    table.extra = [](zp::ClassBuilder &c) {
        c.def("viz_label", "(self)", viz_label, "'TarvoForecaster_' followed by the algorithm.");
    };
    py::object impl = od::impl_class(
        m, table,
        {{"fit", "(self, X, y)", true, "Fits the wrapped forecaster; returns this object."},
         {"predict", "(self, X=None, **predict_params)", false, "The wrapped forecaster's predictions."},
         {"predict_proba", "(self, X=None)", false, "The wrapped forecaster's `predict_proba`."}});
    od::HyperOptions options;
    // The schema has to admit undeclared names, because the signature takes **kwargs and
    // hyperparams_of passes them on. Otherwise the schema and the constructor would disagree about
    // such keywords.
    options.additional_properties = true;
    auto T = [](const char *t) { return od::typed(t); };
    // Rows give name, text, type and default, in the order of kSignature. The algorithm enum holds
    // the combined hw names beside plain 'hw', since callers may write either; a new combined name
    // needs an entry here as well as a variant that hyperparams_of knows.
    m.attr("_hyperparams_schema") = od::hyperparams(
        {
            {"algorithm", kDesc_algorithm,
             od::enum_of(od::names({"hw", "arima", "bats", "autoforecaster", "hw_additive", "hw_multiplicative",
                                    "arimax", "arimax_palr", "arimax_rsar", "arimax_rar", "arimax_dmlr"})),
             py::str("hw")},
            {"use_full_error_history", kDesc_use_full_error_history, T("boolean"), py::bool_(true)},
            {"error_horizon_length", kDesc_error_horizon_length, T("integer"), py::int_(1)},
            {"force_model", kDesc_force_model, T("boolean"), py::bool_(false)},
            {"min_training_data", kDesc_min_training_data, T("integer"), py::int_(-1)},
            {"p_min", kDesc_p_min, T("integer"), py::int_(0), true, false, minimum(0)},
            {"p_max", kDesc_p_max, T("integer"), py::int_(-1)},
            {"q_min", kDesc_q_min, T("integer"), py::int_(0), true, false, minimum(0)},
            {"q_max", kDesc_q_max, T("integer"), py::int_(0)},
            {"algorithm_type", kDesc_algorithm_type,
             od::enum_of(od::list({py::str("additive"), py::str("multiplicative"), py::none()})),
             py::str("additive")},
            {"samples_per_season", kDesc_samples_per_season, od::any_of(od::list({T("integer"), T("number")})),
             py::int_(2)},
            {"initial_training_seasons", kDesc_initial_training_seasons, T("integer"), py::int_(2), true, false,
             minimum(2)},
            {"compute_seasonality", kDesc_compute_seasonality, T("boolean"), py::bool_(false)},
            {"error_history_length", kDesc_error_history_length, T("integer"), py::int_(1)},
            {"box_cox_transform", kDesc_box_cox_transform, T("boolean"), py::bool_(false)},
            {"ts_icol_loc", kDesc_ts_icol_loc, integer_list_or_none_marker(), py::int_(-1)},
            {"prediction_horizon", kDesc_prediction_horizon, T("integer"), py::int_(1)},
            {"log_transform", kDesc_log_transform, od::any_of(od::list({T("boolean"), od::null_enum()})),
             py::bool_(true)},
            {"lookback_win", kDesc_lookback_win, T("integer"), py::int_(1)},
            {"target_column_indices", kDesc_target_column_indices, integer_list_or_none_marker(), py::int_(-1)},
            {"debug", kDesc_debug, T("boolean"), py::bool_(false)},
        },
        options);
    // X must be present but may be null: {"X": null} fits, while {} does not, and neither does an
    // object with a second key. The lambda runs once for each of the two prediction methods.
    auto predict_arguments = [] {
        return od::object({{"type", py::str("object")},
                           {"additionalProperties", py::bool_(false)},
                           {"required", od::names({"X"})},
                           {"properties", od::object({{"X", od::nullable_table()}})}});
    };
    // Both X and y are required, in line with fit, which gives neither a default.
    m.attr("_input_fit_schema") = od::fit_arguments(od::names({"X", "y"}));
    m.attr("_input_predict_schema") = predict_arguments();
    m.attr("_output_predict_schema") = od::table_result();
    m.attr("_input_predict_proba_schema") = predict_arguments();
    m.attr("_output_predict_proba_schema") = od::table_result();
    // Reads the schemas back from the module, so each must have been stored above; a missing
    // attribute would raise during loading. A method added to the class needs its input and output
    // pair here too.
    m.attr("_combined_schemas") =
        od::combined({od::operator_description(), "engine_forecaster_op", kFrom, {"estimator", "forecaster"},
                      {{"hyperparams", m.attr("_hyperparams_schema")},
                       {"input_fit", m.attr("_input_fit_schema")},
                       {"input_predict", m.attr("_input_predict_schema")},
                       {"output_predict", m.attr("_output_predict_schema")},
                       {"input_predict_proba", m.attr("_input_predict_proba_schema")},
                       {"output_predict_proba", m.attr("_output_predict_proba_schema")}}});
    // Comes last because it needs both the finished class and the joined schemas.
    od::publish(m, "TarvoForecaster", impl, m.attr("_combined_schemas"));
}
