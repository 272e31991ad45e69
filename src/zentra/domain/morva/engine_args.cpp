/*
 * Holds the phrases that name engine types in TypeErrors and the converters for Integer and Value
 * arguments. Both converters settle the type with the argument's Where at hand, so that the
 * message can name function and argument.
 */
#include "zentra/domain/morva/engine_args.hpp"

#include <limits>

#include "zentra/domain/morva/convert.hpp"
#include "zentra/py/values.hpp"

namespace zentra::py {

namespace eng = zentra::engine;

namespace morva {

template <>
const char *engine_kind<eng::Series>() {
    return "an engine series";
}
template <>
const char *engine_kind<eng::BatchInterpolator>() {
    return "an interpolator of functions.interpolators";
}
template <>
const char *engine_kind<eng::SeriesTransformer>() {
    return "a transformer of functions.transformers";
}
template <>
const char *engine_kind<eng::SeriesReducer>() {
    return "a reducer of functions.reducers";
}
template <>
const char *engine_kind<eng::FFTSeasonSelector>() {
    return "an engine season selector";
}
template <>
const char *engine_kind<eng::ForecastAlgorithm>() {
    return "an engine forecasting algorithm";
}
template <>
const char *engine_kind<eng::ForecastingModel>() {
    return "an engine forecasting model";
}

}  // namespace morva

morva::Integer Converter<morva::Integer>::from(py::handle h, const Where &w) {
    // Checked here, ahead of to_int64, whose own TypeError knows only the parameter's name. Range
    // and finiteness are left to to_int64, which throws EngineError for them.
    if (!is_real_number(h)) raise_wrong_type(w, type_text(), h);
    return {morva::to_int64(h, std::string(w.name).c_str())};
}

morva::Value Converter<morva::Value>::from(py::handle h, const Where &w) {
    if (h.is_none()) return {std::numeric_limits<double>::quiet_NaN()};
    // The Where is told to show "float or None", since a plain double converter knows nothing of
    // the None accepted above.
    return {Converter<double>::from(h, w.showing("float or None"))};
}



}  // namespace zentra::py
