// multi_time_series: several series under keys, and their operations member by member.
#include <optional>

#include "zentra/engine/core/error.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/engine/transform/reducers.hpp"
#include "zentra/engine/transform/transformer.hpp"
#include "zentra/py/module.hpp"
#include "zentra/domain/morva/collections_py.hpp"
#include "zentra/domain/morva/convert.hpp"
#include "zentra/domain/morva/multi_series_py.hpp"
#include "zentra/domain/morva/series_py.hpp"
#include "zentra/domain/morva/wrapper.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zm = zentra::py::morva;
namespace eng = zentra::engine;

namespace {

// Keeps a Python list of keys beside an engine multi-series and pairs the two by position alone:
// keys[m] names members[m]. Code that builds a new multi-series therefore has to keep the member
// order, and init refuses a key count that differs from the member count. The operations fetch the
// engine side and the keys from the wrapper, work member by member, or tick by tick in
// aggregate_series, and wrap or return a new result. Loops that touch engine data only run without
// the GIL; those that call Python keep it.
struct MultiParams {
    py::object keys;
    template <class D>
    static void declare(D &d) {
        zm::declare_context(d);
        d.param("j_mts", zp::required, "The engine multi-series (kept as `_j_mts`).");
        d.param("keys", &MultiParams::keys, zp::required, "The member keys in member order (kept as `keys`).");
    }
};

void init(py::object self, py::object tsc, py::object j_mts, py::list keys) {
    // The type is tested before the cast below, so a wrong object gives a TypeError that names its
    // type.
    if (!py::isinstance<eng::MultiSeries>(j_mts))
        zp::raise(PyExc_TypeError, std::string("MultiTimeSeries(): argument 'j_mts' must be an engine multi-series, not ") +
                                       Py_TYPE(j_mts.ptr())->tp_name);
    const std::size_t members = j_mts.cast<eng::MultiSeries &>().size();
    // Three members with two keys are refused here; otherwise a later keys[m] with m = 2 would run
    // past the end of the list.
    if (keys.size() != members)
        throw eng::EngineError("a multi-series of " + std::to_string(members) + " members needs as many keys, got " +
                               std::to_string(keys.size()));
    zm::keep_context(self, tsc);
    self.attr("_j_mts") = j_mts;
    // py::list of something that is already a list takes another reference and copies nothing, so
    // this attribute and `_member_keys` below are given one and the same list.
    self.attr("keys") = py::list(keys);  // a list of the caller's very key objects
    j_mts.attr("_member_keys") = py::list(keys);
}

// The engine multi-series, handed this wrapper's keys again (the engine's analytics
// report results under them).
void cache(py::object self) {
    // Called for its check alone; the reference it returns is not needed here.
    zm::engine_multi_series_of(self);
    self.attr("_j_mts").attr("_member_keys") = py::list(zp::read<MultiParams>(self).keys);
}

py::object multi_time_series(py::handle data) {
    if (!PyDict_Check(data.ptr()))
        zp::raise(PyExc_TypeError, std::string("multi_time_series(): argument 'data' must be dict, not ") +
                                       Py_TYPE(data.ptr())->tp_name);
    eng::MultiSeries mts;
    py::list keys;
    py::dict d = py::reinterpret_borrow<py::dict>(data);
    mts.members.reserve(d.size());
    for (auto [key, member] : d) {
        // Member and key are appended in the same step, so position m means the same in both, in
        // the dict's insertion order. An empty dict gives a multi-series without members.
        mts.members.push_back(zm::member_series(member, key));
        keys.append(key);
    }
    return zm::wrap_multi_series(std::move(mts), keys);
}

py::object transform(py::object self, std::optional<zm::Engine<eng::SeriesTransformer>> transformer) {
    // An empty optional stands for a None argument, which is refused before anything is read from
    // self.
    if (!transformer) throw eng::EngineError("transform needs a transformer");
    const eng::SeriesTransformer &t = **transformer;
    const eng::MultiSeries &mts = zm::engine_multi_series_of(self);
    eng::NormalGenerator &gen = zm::process_noise_generator();
    // These two kinds are the ones run under the GIL. A further kind that draws from the generator
    // has to be added here, or it would use the shared generator unlocked.
    const bool noise =
        t.kind == eng::TransformerKind::AdditiveNoise || t.kind == eng::TransformerKind::MultiplicativeNoise;
    eng::MultiSeries out;
    out.members.reserve(mts.size());
    auto run = [&] {
        for (const eng::Series &s : mts.members) out.members.push_back(t.apply(s, gen));
    };
    if (noise) {
        run();  // the process generator is shared: keep the GIL
    } else {
        ::zentra::py::WithoutGil unlocked;
        run();
    }
    return zm::wrap_multi_series(std::move(out), py::list(zp::read<MultiParams>(self).keys));
}

py::dict reduce(py::object self, std::optional<zm::Engine<eng::SeriesReducer>> reducer) {
    if (!reducer) throw eng::EngineError("reduce needs a reducer");
    const eng::MultiSeries &mts = zm::engine_multi_series_of(self);
    // The numbers go into a plain vector first, because no Python object may be created while the
    // GIL is released; the dict is filled once it is held again.
    std::vector<double> results(mts.size());
    {
        ::zentra::py::WithoutGil unlocked;
        for (std::size_t m = 0; m < mts.size(); ++m) results[m] = (*reducer)->reduce(mts.members[m]);
    }
    py::list keys(zp::read<MultiParams>(self).keys);
    py::dict out;
    for (std::size_t m = 0; m < mts.size(); ++m) out[keys[m]] = py::float_(results[m]);
    return out;
}

py::object aggregate_series(py::object self, py::object fn) {
    if (!PyCallable_Check(fn.ptr()))
        zp::raise(PyExc_TypeError, std::string("aggregate_series(): argument 'fn' must be callable, not ") +
                                       Py_TYPE(fn.ptr())->tp_name);
    const eng::MultiSeries &mts = zm::engine_multi_series_of(self);
    eng::CommonTicks common;
    {
        ::zentra::py::WithoutGil unlocked;
        // The result is judged only after the GIL is back, since the error text needs the key's
        // repr. A repeated tick is refused before fn is called even once.
        common = eng::common_ticks(mts);
    }
    py::list keys(zp::read<MultiParams>(self).keys);
    if (common.repeated >= 0)
        throw eng::EngineError("aggregate_series: the member under the key " +
                               py::repr(keys[static_cast<std::size_t>(common.repeated)]).cast<std::string>() +
                               " repeats a time tick, so its values cannot be paired by tick");
    std::vector<py::object> results;
    results.reserve(common.ticks.size());
    for (std::size_t i = 0; i < common.ticks.size(); ++i) {
        // positions[m][i] is where member m holds the i-th common tick. With ticks 1, 2, 3 and 2,
        // 3, 4 the common ticks are 2, 3 and the positions {1, 2} and {0, 1}, so i = 0 pairs
        // element 1 of the first member with element 0 of the second.
        py::list values(static_cast<py::ssize_t>(mts.size()));
        for (std::size_t m = 0; m < mts.size(); ++m)
            values[m] = zm::observation_value(mts.members[m], common.positions[m][i]);
        results.push_back(fn(values));
    }
    eng::Series out = zm::series_from_values(common.ticks, results);
    // The result takes over the dates setting of the first member; without members there is no
    // front() to read.
    if (!mts.members.empty()) out.dates = mts.members.front().dates;
    return zm::wrap_series(std::move(out));
}

py::object map_series_with_key(py::object self, py::object fn) {
    if (!PyCallable_Check(fn.ptr()))
        zp::raise(PyExc_TypeError, std::string("map_series_with_key(): argument 'fn' must be callable, not ") +
                                       Py_TYPE(fn.ptr())->tp_name);
    const eng::MultiSeries &mts = zm::engine_multi_series_of(self);
    py::list keys(zp::read<MultiParams>(self).keys);
    eng::MultiSeries out;
    out.members.reserve(mts.size());
    for (std::size_t m = 0; m < mts.size(); ++m) {
        // fn is called in key order and its answer is converted at once, so an error from either
        // ends the loop before a new multi-series is wrapped.
        py::object result = fn(keys[m], zm::wrap_collection(mts.members[m]));
        out.members.push_back(zm::member_series(result, keys[m]));
    }
    return zm::wrap_multi_series(std::move(out), keys);
}

std::string repr(py::object self) {
    const eng::MultiSeries &mts = zm::engine_multi_series_of(self);
    return "MultiTimeSeries(" + std::to_string(mts.size()) + " members)";
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Multi-series: several engine series under keys.";
    zm::use_engine(m);
    auto c = zm::wrapper_class<MultiParams>(
        m, "MultiTimeSeries",
        "Several series, each under a key (any hashable object); `keys` lists them in insertion order.", init,
        "Wraps the engine multi-series j_mts under keys (multi_time_series builds multi-series).");
    c.def(
        "cache", "(self)", cache,
        "Computes and keeps the members: they are kept from the start, so this checks the multi-series and hands "
        "the engine multi-series the keys again (k-shape reports its labels under them).");
    c.def("transform", "(self, transformer)", transform,
          "A new multi-series under the same keys, each member transformed (functions.transformers).");
    c.def("reduce", "(self, reducer)", reduce, "A dict of key to the reducer's number for that member (functions.reducers).");
    c.def("aggregate_series", "(self, fn)", aggregate_series,
          "One series over the ticks present in every member: fn receives the members' values at the tick as a list "
          "in key order, and its results are the values.");
    c.def("map_series_with_key", "(self, fn)", map_series_with_key,
          "A new multi-series: fn(key, member as an observation collection) returns the series or collection that "
          "takes the member's place under the same key.");
    c.def("__len__", "(self)", [](py::object self) { return zm::engine_multi_series_of(self).size(); });
    c.def("__repr__", "(self)", repr);
    c.finish();
    zp::def(m, "multi_time_series", "(data)", multi_time_series,
            "A multi-series from a dict of key to TimeSeries or observation collection; the keys keep their insertion "
            "order and stay the very objects given.");
}
