// Bindings of the analytics engine classes: matrix profiles with discords, motifs and
// segmentation, k-shape clustering and the sequence matchers.  They answer in engine
// objects (pairs, engine lists, engine observations, engine collections); long work
// runs with the GIL released.
#include <pybind11/stl.h>

#include <cmath>
#include <memory>
#include <optional>

#include "zentra/engine/core/error.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/engine/core/multi_series.hpp"
#include "zentra/engine/core/observations.hpp"
#include "zentra/engine/core/series.hpp"
#include "zentra/engine/core/value.hpp"
#include "zentra/engine/ml/kshape.hpp"
#include "zentra/engine/ml/matrix_profile.hpp"
#include "zentra/engine/ml/sequence_matcher.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/errors.hpp"
#include "zentra/py/objects.hpp"
#include "zentra/domain/morva/bind_engine.hpp"
#include "zentra/domain/morva/convert.hpp"
#include "zentra/domain/morva/package_tree.hpp"
#include "zentra/domain/morva/series_py.hpp"

namespace zentra::py::morva {

namespace {

namespace eng = zentra::engine;
namespace kshape = zentra::engine::kshape;
namespace seq = zentra::engine::seq;

// Two engine lists: `left()` and `right()`.
struct EnginePair {
    // Neither pointer may be null, since `__repr__` reads both sizes through them. The builders in
    // this file fill them from list_of, so an empty result is an empty list and not a null
    // pointer.
    std::shared_ptr<eng::ValueList> left, right;
};

// Stateless tags that give each py::class_ a C++ type of its own. What bind_ml hangs on them is
// static methods, or a nested enum in the case of KShapeContainers, so they need no constructor.
struct MatrixProfiles {};
struct MatrixProfileConnector {};
struct KShape {};
struct KShapeContainers {};

// A k-shape result with the member keys the multi-series had (a list, or None when
// the engine multi-series was never given keys).
struct KShapeAnswer {
    // Filled once the computation has returned. When `keys` is a list, its length has to equal the
    // number of labels, which is what unpickling checks.
    kshape::Result result;
    // A Python reference, so an answer may only be created, copied or destroyed with the GIL held.
    // This is why clustered() sets it outside the unlocked part.
    py::object keys;
};

// A matcher bound to one collection; the list and the singleton classes read values alike.
struct BoundMatcher {
    // A copy of the matcher passed to the constructor, so a match does not depend on the lifetime
    // of that Python object.
    seq::SubsequenceMatcher matcher;
    // The matcher's own copy of the observations, taken at construction. matches() reads it with
    // the GIL released and selects its answer from it.
    std::shared_ptr<eng::Series> series;
};
// The two kinds add no behaviour. They are separate types because pybind11 registers a C++ type
// only once, and both Python classes are needed.
struct ListMatcher : BoundMatcher {
    // Serves as the Python class name, as the prefix of the constructor's error text and as the
    // last part of the registered engine path, so changing it changes all three.
    static constexpr const char *kName = "PythonListMatcher";
};
struct SingletonMatcher : BoundMatcher {
    static constexpr const char *kName = "PythonSingletonMatcher";
};

// Takes the items by value so that callers can move them in. The depth is one more than that of
// the deepest inner list: numbers alone give 1, a list of number lists gives 2, and an empty list
// gives 1.
std::shared_ptr<eng::ValueList> list_of(std::vector<eng::Value> items) {
    auto l = std::make_shared<eng::ValueList>();
    l->items = std::move(items);
    l->depth = 1;
    // Only direct items are looked at, because an inner list already carries its own depth. Inner
    // lists must therefore be complete before they are wrapped, and their pointers must not be
    // null.
    for (const auto &v : l->items)
        if (const auto *inner = std::get_if<std::shared_ptr<eng::ValueList>>(&v.v))
            l->depth = std::max(l->depth, (*inner)->depth + 1);
    return l;
}

// Turns a profile into two parallel lists: entry i of the left one is the distance of window i,
// and entry i of the right one is the position of its neighbour.
EnginePair profile_pair(const eng::mp::Profile &p) {
    std::vector<eng::Value> d, i;
    d.reserve(p.distance.size());
    i.reserve(p.index.size());
    for (double v : p.distance) d.push_back(eng::Value{v});
    // Positions stay 64-bit integers instead of becoming doubles, so indexes_of takes them back
    // unchanged when the list is passed on to motifs or fluss.
    for (std::int64_t v : p.index) i.push_back(eng::Value{v});
    return EnginePair{list_of(std::move(d)), list_of(std::move(i))};
}

// The numbers of a numeric scalar engine series (the series handle of a TimeSeries).
std::vector<double> scalar_values(py::handle h, const char *func) {
    // The type is tested before the cast so that a wrong handle gives a TypeError naming the
    // function and the type received, not pybind11's general cast error.
    if (!py::isinstance<eng::Series>(h))
        zentra::py::raise(PyExc_TypeError, std::string(func) + "(): the series handle must be an engine series, not " +
                                               Py_TYPE(h.ptr())->tp_name);
    const auto &s = h.cast<const eng::Series &>();
    // The profile code takes one double per tick. A series of general items, or one with several
    // components per tick, is refused here before any computation starts.
    if (s.general || s.vector_values())
        throw eng::EngineError(std::string(func) + " needs a series of one number per tick");
    // Returns a copy, so the caller can compute on it without the GIL and without regard to the
    // Python object behind the handle.
    return s.values;
}

// Unlike scalar_values this takes general and vector series too, for callers that need only ticks
// and size. The reference points into the Python-owned series and is valid only while that object
// lives.
const eng::Series &series_of(py::handle h, const char *func) {
    if (!py::isinstance<eng::Series>(h))
        zentra::py::raise(PyExc_TypeError, std::string(func) + "(): the series handle must be an engine series, not " +
                                               Py_TYPE(h.ptr())->tp_name);
    return h.cast<const eng::Series &>();
}

// Only engine lists pass; a plain Python list raises the TypeError as well. The result refers to
// the caller's object, so numbers_of and indexes_of copy what they need out of it.
const eng::ValueList &engine_list(py::handle l, const char *func, const char *arg) {
    if (!py::isinstance<eng::ValueList>(l))
        zentra::py::raise(PyExc_TypeError, std::string(func) + "(): argument '" + arg + "' must be an engine list, not " +
                                               Py_TYPE(l.ptr())->tp_name);
    return l.cast<const eng::ValueList &>();
}

// Copies an engine list into doubles, keeping order and length, so that position i still means
// window i. An empty list gives an empty vector.
std::vector<double> numbers_of(py::handle l, const char *func, const char *arg) {
    const eng::ValueList &list = engine_list(l, func, arg);
    std::vector<double> out;
    out.reserve(list.items.size());
    for (const auto &v : list.items) {
        // Integers are widened to double, which is exact up to 2^53 in magnitude. Any other kind
        // of value, a nested list included, ends the call with an engine error instead of being
        // skipped, since skipping would shift later positions.
        if (const auto *d = std::get_if<double>(&v.v))
            out.push_back(*d);
        else if (const auto *i = std::get_if<std::int64_t>(&v.v))
            out.push_back(static_cast<double>(*i));
        else
            throw eng::EngineError(std::string(func) + ": " + arg + " must hold numbers only");
    }
    return out;
}

// Like numbers_of, but for positions. Negative numbers pass, as no range is checked here.
std::vector<std::int64_t> indexes_of(py::handle l, const char *func, const char *arg) {
    const eng::ValueList &list = engine_list(l, func, arg);
    std::vector<std::int64_t> out;
    out.reserve(list.items.size());
    for (const auto &v : list.items) {
        // Integers are taken as they are. A double is accepted only when it stands for a whole
        // number: 3.0 becomes 3, while 2.5, NaN and the infinities are refused.
        if (const auto *i = std::get_if<std::int64_t>(&v.v)) {
            out.push_back(*i);
        } else if (const auto *d = std::get_if<double>(&v.v);
                   d && std::isfinite(*d) && *d == std::floor(*d) && std::fabs(*d) < 9.0e15) {
            // The bound of 9.0e15 lies just below 2^53 (about 9.007e15), so the double still
            // identifies one integer and the cast cannot overflow.
            out.push_back(static_cast<std::int64_t>(*d));
        } else {
            throw eng::EngineError(std::string(func) + ": " + arg + " must hold whole numbers only");
        }
    }
    return out;
}

// Runs f without the GIL and returns its result by value. The callable must not touch Python
// objects, so callers convert arguments before this call and build Python results after it.
template <class F>
auto unlocked(F &&f) {
    ::zentra::py::WithoutGil release;
    // The result is produced while `release` is still in scope. The GIL comes back when that guard
    // is destroyed on leaving, also when f throws, so the exception is translated with the GIL
    // held.
    return f();
}

// The member keys handed to the engine multi-series by the client's `cache()`.
py::object member_keys(py::handle j_mts) {
    // Reads an attribute that Python code sets on the handle. None means that no keys were given,
    // and the answer then reports None as well.
    if (attr_readable(j_mts, "_member_keys")) return j_mts.attr("_member_keys");
    return py::none();
}

// Makes plain C++ strings of the keys so that they can be used with the GIL released. The names
// are the keys' repr, so the text key a becomes 'a' with its quotes, and the number 1 stays
// distinct from the text '1'.
std::vector<std::string> key_names(const py::object &keys, std::size_t members) {
    std::vector<std::string> names;
    if (keys.is_none()) return names;
    py::list list(keys);
    // Names are all or nothing: three keys for two members give no names at all, because matching
    // them by position could put a name on the wrong member.
    if (list.size() != members) return names;
    for (py::handle k : list) names.push_back(py::repr(k).cast<std::string>());
    return names;
}

// Returns a reference into the Python object, which the running call keeps alive through its
// argument. It is therefore usable inside unlocked() but not to be stored.
const eng::MultiSeries &multi_of(py::handle j_mts, const char *func) {
    if (!py::isinstance<eng::MultiSeries>(j_mts))
        zentra::py::raise(PyExc_TypeError, std::string(func) + "(): the multi-series handle must be an engine "
                                               "multi-series, not " + Py_TYPE(j_mts.ptr())->tp_name);
    return j_mts.cast<const eng::MultiSeries &>();
}

// Requires the bound enum itself. A plain integer or a text is refused with a TypeError.
kshape::Strategy strategy_of(py::handle s, const char *func) {
    if (!py::isinstance<kshape::Strategy>(s))
        zentra::py::raise(PyExc_TypeError, std::string(func) + "(): the strategy must be an InitializationStrategies "
                                               "member, not " + Py_TYPE(s.ptr())->tp_name);
    return s.cast<kshape::Strategy>();
}

// The shared path of run and explore: check the handle, collect keys and names under the GIL,
// compute without it, then return result and keys together. `compute` receives the member vectors
// and must be free of Python calls.
template <class F>
std::shared_ptr<KShapeAnswer> clustered(py::handle j_mts, const char *func, F &&compute) {
    const eng::MultiSeries &mts = multi_of(j_mts, func);
    py::object keys = member_keys(j_mts);
    const std::vector<std::string> names = key_names(keys, mts.size());
    auto answer = std::make_shared<KShapeAnswer>();
    // Keeps the keys as they were handed over, even when key_names found that their count does not
    // fit and returned no names.
    answer->keys = keys;
    // Extracting the members happens inside the unlocked part as well, since it needs only the
    // engine series and the C++ strings. The assignment to the answer comes after the GIL is back.
    answer->result = unlocked([&] { return compute(kshape::members(mts, names)); });
    return answer;
}

const eng::Series &observations_of(py::handle j_obs) {
    // A null pointer means that the object is not an engine collection, and the TypeError below
    // follows. Otherwise the reference belongs to the collection, and the matcher's constructor
    // copies from it at once.
    if (const eng::Series *s = collection_engine_series(j_obs)) return *s;
    zentra::py::raise(PyExc_TypeError, std::string("the matcher needs an engine collection, not ") +
                                           Py_TYPE(j_obs.ptr())->tp_name);
}

// Binds one matcher class. M supplies the C++ type and kName; construction and matching are the
// same for both kinds.
template <class M>
void bind_matcher(py::module_ &m, const char *name, const char *doc) {
    py::class_<M, std::shared_ptr<M>> cls(m, name, doc);
    cls.def(py::init([](py::handle j_matcher, py::handle j_obs) {
                // The handle is tested by hand so that the error names the class being built and
                // the type received.
                if (!py::isinstance<seq::SubsequenceMatcher>(j_matcher))
                    zentra::py::raise(PyExc_TypeError, std::string(M::kName) +
                                                           "(): the matcher must be an engine sequence matcher, not " +
                                                           Py_TYPE(j_matcher.ptr())->tp_name);
                auto out = std::make_shared<M>();
                out->matcher = j_matcher.cast<const seq::SubsequenceMatcher &>();
                // Copies the whole series, so each matcher built costs memory in proportion to its
                // collection.
                out->series = std::make_shared<eng::Series>(observations_of(j_obs));
                return out;
            }),
            py::arg("j_matcher"), py::arg("j_observations"))
        .def(
            "matches",
            [](const M &self, py::handle j_sequence) -> py::object {
                // The check and the cast need the GIL and so come before the unlocked part. The
                // sequence is used by reference, which holds because the caller's argument
                // outlives the call.
                if (!py::isinstance<seq::ItemSetSequence>(j_sequence))
                    zentra::py::raise(PyExc_TypeError, std::string("matches(): the item-set sequence must be an "
                                                                   "engine item-set sequence, not ") +
                                                           Py_TYPE(j_sequence.ptr())->tp_name);
                const auto &sequence = j_sequence.cast<const seq::ItemSetSequence &>();
                // Two levels of result are kept apart: nullopt means that the sequence does not
                // match, while a series holds the observations that do. Both steps run without the
                // GIL.
                std::optional<eng::Series> found = unlocked([&]() -> std::optional<eng::Series> {
                    // The observations are turned into items anew on each call. The positions
                    // found refer to this matcher's series, so select() must be given the same
                    // one.
                    auto positions = seq::match(self.matcher, sequence, seq::observation_items(*self.series));
                    if (!positions) return std::nullopt;
                    return seq::select(*self.series, *positions);
                });
                // None is created only here, after the GIL is back. A match is moved into a new
                // series that Python owns independently of the matcher.
                if (!found) return py::none();
                return py::cast(std::make_shared<eng::Series>(std::move(*found)));
            },
            py::arg("j_itemset_sequence"),
            "The matched observations (an engine collection), or None when the sequence does not match.");
    register_engine_path(std::string("time_series.ml.sequence_mining.functions.") + M::kName, cls);
}

}  // namespace

// Adds the classes to the module. In the static methods below, loose Python handles are converted
// first, the engine call runs through unlocked(), and Python results are built last; new bindings
// should keep that order.
void bind_ml(py::module_ &m) {
    namespace mp = zentra::engine::mp;

    // Held by shared_ptr, and left() and right() hand out shared pointers too, so a list taken
    // from a pair stays alive after the pair is gone.
    py::class_<EnginePair, std::shared_ptr<EnginePair>>(m, "EnginePair", "Two engine lists: left() and right().")
        .def("left", [](const EnginePair &p) { return p.left; }, "The first member.")
        .def("right", [](const EnginePair &p) { return p.right; }, "The second member.")
        .def("__repr__", [](const EnginePair &p) {
            return "EnginePair(" + std::to_string(p.left->items.size()) + " and " +
                   std::to_string(p.right->items.size()) + " items)";
        });

    // ---- matrix profiles
    py::class_<MatrixProfiles> profiles(m, "MatrixProfiles",
                                        "Matrix profiles of a series: z-normalised distances of every window of "
                                        "length m to its nearest neighbour, and the neighbours' positions.");
    profiles
        .def_static(
            "stomp",
            [](py::handle h, py::handle m_) {
                // Copies the values while the GIL is held. The lambda below then refers only to
                // this vector and to plain numbers.
                std::vector<double> x = scalar_values(h, "stomp");
                const std::int64_t w = to_int64(m_, "m");
                return profile_pair(unlocked([&] { return mp::stomp(x, w); }));
            },
            py::arg("h"), py::arg("m"), "The exact profile: an engine pair (distances, indexes).")
        .def_static(
            "stamp",
            [](py::handle h, py::handle m_, py::handle sampling) {
                std::vector<double> x = scalar_values(h, "stamp");
                const std::int64_t w = to_int64(m_, "m");
                const double s = to_real(sampling, "sampling");
                // The last argument is the thread count. This form passes 0, which leaves the
                // limit to the pool, as in the five-argument form.
                return profile_pair(unlocked([&] { return mp::stamp(x, w, s, 0); }));
            },
            py::arg("h"), py::arg("m"), py::arg("sampling"),
            "The profile from a seeded sample of rows (an upper bound, exact at sampling 1.0).")
        .def_static(
            "stamp",
            [](py::handle h, py::handle m_, py::handle other, py::handle sampling, py::handle n_threads) {
                // The five-argument overload is told apart from the three-argument one by its
                // argument count. Its third place is reserved for a second series, and any value
                // other than None stops the call before work begins.
                if (!other.is_none())
                    throw eng::EngineError("stamp: the third argument must be None (self-join only)");
                std::vector<double> x = scalar_values(h, "stamp");
                const std::int64_t w = to_int64(m_, "m");
                const double s = to_real(sampling, "sampling");
                const std::int64_t t = to_int64(n_threads, "n_threads");
                // Brings the 64-bit count into the range of an int before the cast, which could
                // otherwise change its value. The shift binds tighter than the comparison, so the
                // upper limit is 1048576: 5000000000 becomes 1048576, -7 becomes -1, and 8 stays
                // 8.
                const int threads = t > 1 << 20 ? 1 << 20 : static_cast<int>(std::max<std::int64_t>(t, -1));
                return profile_pair(unlocked([&] { return mp::stamp(x, w, s, threads); }));
            },
            py::arg("h"), py::arg("m"), py::arg("other"), py::arg("sampling"), py::arg("n_threads"),
            "STAMP on at most n_threads pool threads (0 or less: the pool's cap); `other` must be None.")
        .def_static(
            "scrimpPlusPlus",
            [](py::handle h, py::handle m_, py::handle step, py::handle runtime) {
                std::vector<double> x = scalar_values(h, "scrimpPlusPlus");
                const std::int64_t w = to_int64(m_, "m");
                // Both settings are read as real numbers, so fractions of a window and fractions
                // of a second are possible.
                const double s = to_real(step, "relative_step_size");
                const double r = to_real(runtime, "runtime");
                return profile_pair(unlocked([&] { return mp::scrimp_plus_plus(x, w, s, r); }));
            },
            py::arg("h"), py::arg("m"), py::arg("relative_step_size"), py::arg("runtime"),
            "SCRIMP++: runtime < 0 runs to completion (the exact profile), 0 gives the pre-pass alone, t > 0 stops "
            "at the first diagonal block after t seconds (a timing-dependent result).")
        .def_static(
            "_stamp_rows",
            [](std::int64_t windows, double sampling) {
                // Tested while the number is still signed. Cast to size_t, -1 would turn into a
                // huge count and pass for a valid size.
                if (windows < 1) throw eng::EngineError("windows must be at least 1");
                return mp::stamp_rows(static_cast<std::size_t>(windows), sampling);
            },
            py::arg("windows"), py::arg("sampling"), "The rows STAMP computes, in order.")
        .def_static(
            "_scrimp_prepass_rows",
            [](std::int64_t windows, std::int64_t m_, double step) {
                // The same guard for two numbers: both are cast to an unsigned type in the next
                // statement, so zero and negatives have to stop here.
                if (windows < 1 || m_ < 1) throw eng::EngineError("windows and m must be at least 1");
                return mp::scrimp_prepass_rows(static_cast<std::size_t>(windows), static_cast<std::size_t>(m_), step);
            },
            py::arg("windows"), py::arg("m"), py::arg("relative_step_size"), "The rows of the SCRIMP++ pre-pass.");
    // The engine path is separate from the Python class name. The connector below shows the
    // difference: it is MatrixProfileConnector in the module and PythonConnector in its path.
    register_engine_path("time_series.ml.matrix_profile.MatrixProfiles", profiles);

    py::class_<MatrixProfileConnector> connector(m, "MatrixProfileConnector",
                                                 "Discords, motifs and segmentation from a matrix profile.");
    connector
        .def_static(
            "discords",
            [](py::handle h, py::handle jlist_mp, py::handle zone, py::handle k) {
                // Only the ticks and the size are used, so the series may hold vectors or general
                // items; the profile values come from the separate list.
                const eng::Series &s = series_of(h, "discords");
                std::vector<double> mpv = numbers_of(jlist_mp, "discords", "mp");
                const std::int64_t z = to_int64(zone, "exclusion_zone");
                const std::int64_t kk = to_int64(k, "k");
                const std::vector<std::size_t> at =
                    unlocked([&] { return mp::discords(s.size(), mpv, z, kk); });
                py::list observations;
                // A position is used for both lookups: p = 4 gives an observation at the series'
                // fifth tick with the fifth profile value. Creating these objects needs the GIL,
                // hence the loop after the unlocked call.
                for (std::size_t p : at)
                    observations.append(
                        py::cast(std::make_shared<eng::Observation>(eng::Observation{s.ticks[p], eng::Value{mpv[p]}})));
                return observations;
            },
            py::arg("h"), py::arg("jlist_mp"), py::arg("exclusion_zone"), py::arg("k"),
            "The k largest finite profile values apart by more than the zone, as engine observations (the "
            "series' tick at the position, the profile value).")
        .def_static(
            "motifs",
            [](py::handle h, py::handle jlist_mp, py::handle jlist_idx, py::handle max_motifs, py::handle radius,
               py::handle n_neighbors, py::handle zone) {
                // Here the values themselves are needed, so the series must be scalar, unlike in
                // discords.
                std::vector<double> x = scalar_values(h, "motifs");
                std::vector<double> mpv = numbers_of(jlist_mp, "motifs", "mp");
                std::vector<std::int64_t> idx = indexes_of(jlist_idx, "motifs", "mp_index");
                const std::int64_t mm = to_int64(max_motifs, "max_motifs");
                const double r = to_real(radius, "radius");
                const std::int64_t nn = to_int64(n_neighbors, "n_neighbors");
                // The zone is read as a real number here, whereas discords reads its zone as a
                // whole number.
                const double z = to_real(zone, "exclusion_zone");
                const mp::Motifs found = unlocked([&] { return mp::motifs(x, mpv, idx, mm, r, nn, z); });
                // Groups {3, 17} and {5, 9, 20} with distances 0.4 and 0.9 become a left list of
                // two inner lists (depth 2) and a right list of two numbers (depth 1), in the
                // order in which the engine returned them.
                std::vector<eng::Value> groups, distances;
                for (const auto &g : found.groups) {
                    std::vector<eng::Value> members;
                    for (std::int64_t p : g) members.push_back(eng::Value{p});
                    groups.push_back(eng::Value{list_of(std::move(members))});
                }
                for (double d : found.distances) distances.push_back(eng::Value{d});
                return EnginePair{list_of(std::move(groups)), list_of(std::move(distances))};
            },
            py::arg("h"), py::arg("jlist_mp"), py::arg("jlist_idx"), py::arg("max_motifs"), py::arg("radius"),
            py::arg("n_neighbors"), py::arg("exclusion_zone"),
            "Motif groups: an engine pair of the groups (positions, nearest first) and their defining distances.")
        .def_static(
            "fluss",
            [](py::handle jlist_idx, py::handle m_) {
                // Works from the neighbour positions alone, so no series is passed. indexes_of
                // also accepts them as whole doubles.
                std::vector<std::int64_t> idx = indexes_of(jlist_idx, "fluss", "mp_index");
                const std::int64_t w = to_int64(m_, "m");
                const std::vector<double> cac = unlocked([&] { return mp::fluss(idx, w); });
                std::vector<eng::Value> out;
                out.reserve(cac.size());
                for (double v : cac) out.push_back(eng::Value{v});
                return list_of(std::move(out));
            },
            py::arg("jlist_idx"), py::arg("m"), "The corrected arc curve of the profile index (an engine list).");
    register_engine_path("time_series.ml.matrix_profile.PythonConnector", connector);

    // ---- k-shape
    py::class_<KShapeContainers> containers(m, "KShapeContainers", "Holder of the k-shape initialisations.");
    // The enum is nested in the holder class, so it must be created before the attribute lookup
    // below can find it.
    py::enum_<kshape::Strategy>(containers, "InitializationStrategies", "How a k-shape run starts.")
        .value("Random", kshape::Strategy::Random)
        .value("Zero", kshape::Strategy::Zero)
        .value("PlusPlus", kshape::Strategy::PlusPlus);
    register_engine_path("time_series.ml.clustering.k_shape.containers.InitializationStrategies",
                         containers.attr("InitializationStrategies"));

    py::class_<KShapeAnswer, std::shared_ptr<KShapeAnswer>> result(m, "EngineKShapeResult",
                                                                   "The result of a k-shape run or exploration.");
    // These properties read the stored result; nothing is computed again on access.
    result.def_property_readonly("k", [](const KShapeAnswer &a) { return a.result.k; })
        .def_property_readonly("labels", [](const KShapeAnswer &a) { return a.result.labels; },
                               "The cluster of every member, in member order.")
        .def_property_readonly("centroids", [](const KShapeAnswer &a) { return a.result.centroids; })
        .def_property_readonly("inertia", [](const KShapeAnswer &a) { return a.result.inertia; })
        .def_property_readonly("explored", [](const KShapeAnswer &a) { return a.result.explored; })
        .def_property_readonly(
            "scores",
            [](const KShapeAnswer &a) -> py::object {
                // Tells a plain run, which has no scores to report, from an exploration. After
                // explore the dictionary maps each scored k to its value, for example 2 to 0.41
                // and 3 to 0.55.
                if (!a.result.explored) return py::none();
                py::dict d;
                for (const auto &[k, s] : a.result.scores) d[py::int_(k)] = py::float_(s);
                return d;
            },
            "k to mean silhouette after explore, None after run.")
        .def_property_readonly("keys", [](const KShapeAnswer &a) { return a.keys; },
                               "The member keys of the multi-series (None when it had none).")
        .def("__repr__",
             [](const KShapeAnswer &a) {
                 return "EngineKShapeResult(k=" + std::to_string(a.result.k) + ", " +
                        std::to_string(a.result.labels.size()) + " members)";
             })
        .def(py::pickle(
            [](const KShapeAnswer &a) { return py::make_tuple(py::bytes(a.result.to_bytes()), a.keys); },
            [](py::tuple t) {
                // The state is a pair: the result as bytes, then the keys. Shape and type are
                // tested before the first cast, so a foreign tuple gives the engine's own error.
                if (t.size() != 2 || !py::isinstance<py::bytes>(t[0]))
                    throw eng::EngineError("corrupt pickled k-shape result");
                auto a = std::make_shared<KShapeAnswer>();
                a->result = kshape::Result::from_bytes(t[0].cast<std::string>());
                a->keys = t[1];
                // Restores the rule that keys run parallel to labels: None passes, and a list
                // passes only with one key per label. Two keys for three labels are refused, since
                // they could not be assigned to members.
                if (!a->keys.is_none() && (!py::isinstance<py::list>(a->keys) ||
                                           py::len(a->keys) != a->result.labels.size()))
                    throw eng::EngineError("corrupt pickled k-shape result");
                return a;
            }));

    py::class_<KShape> ks(m, "KShape", "k-shape clustering of the members of a multi-series.");
    ks.def_static(
          "run",
          [](py::handle j_mts, py::handle k, py::handle num_runs, py::handle use_eigen, py::handle strategy) {
              // All settings are converted before clustered() is called, because the lambda runs
              // without the GIL and may use only plain values.
              const std::int64_t kk = to_int64(k, "k");
              const std::int64_t runs = to_int64(num_runs, "num_runs");
              const bool eig = to_bool(use_eigen);
              const kshape::Strategy st = strategy_of(strategy, "run");
              // Captures by reference are sound because clustered() calls the lambda before it
              // returns and does not keep it.
              return clustered(j_mts, "run", [&](const std::vector<std::vector<double>> &x) {
                  return kshape::run(x, kk, runs, eig, st);
              });
          },
          py::arg("j_mts"), py::arg("k"), py::arg("num_runs"), py::arg("use_eigen"), py::arg("strategy"),
          "The best of num_runs runs (run r seeded with r) for k clusters.")
        .def_static(
            "explore",
            [](py::handle j_mts, py::handle num_runs, py::handle k_hi, py::handle k_lo, py::handle use_eigen,
               py::handle strategy) {
                // The upper count comes before the lower one in the Python signature as well as in
                // the engine call, so positional callers must keep to that order.
                const std::int64_t runs = to_int64(num_runs, "num_runs");
                const std::int64_t hi = to_int64(k_hi, "k_hi");
                const std::int64_t lo = to_int64(k_lo, "k_lo");
                const bool eig = to_bool(use_eigen);
                const kshape::Strategy st = strategy_of(strategy, "explore");
                return clustered(j_mts, "explore", [&](const std::vector<std::vector<double>> &x) {
                    return kshape::explore(x, runs, hi, lo, eig, st);
                });
            },
            py::arg("j_mts"), py::arg("num_runs"), py::arg("k_hi"), py::arg("k_lo"), py::arg("use_eigen"),
            py::arg("strategy"),
            "Every k between the two counts (either order; k < 2 and k above the member count skipped): the "
            "result of the best mean silhouette under SBD.")
        .def_static(
            "_sbd_matrix",
            [](py::handle j_mts) {
                const eng::MultiSeries &mts = multi_of(j_mts, "_sbd_matrix");
                // No member names are passed here, so `_member_keys` is not read.
                const std::vector<double> d =
                    unlocked([&] { return kshape::sbd_matrix(kshape::members(mts, {})); });
                // The array has one dimension with n * n entries, and the distance between members
                // i and j sits at i * n + j: with three members, the pair (1, 2) is at index 5. It
                // is a Python object and so is allocated after the GIL is back.
                f64_array out = new_f64({static_cast<py::ssize_t>(d.size())});
                std::copy(d.begin(), d.end(), out.mutable_data());
                return out;
            },
            py::arg("j_mts"), "All-pairs SBD of the z-normalised members, row-major, as a float64 array.");
    register_engine_path("time_series.ml.clustering.k_shape.KShape", ks);

    // ---- sequence matchers
    py::class_<seq::SubsequenceMatcher, std::shared_ptr<seq::SubsequenceMatcher>> sm(
        m, "EngineSubsequenceMatcher", "Item-sets in order, each in one observation, at most max_gap apart.");
    def_engine_state(sm);
    // Construction goes through make_subsequence, also for the default of -1, so Python code does
    // not set the field directly.
    sm.def(py::init([](py::handle max_gap) {
               return std::make_shared<seq::SubsequenceMatcher>(seq::make_subsequence(to_int64(max_gap, "max_gap")));
           }),
           py::arg("max_gap") = -1)
        .def_property_readonly("max_gap", [](const seq::SubsequenceMatcher &s) { return s.max_gap; })
        .def("__repr__", [](const seq::SubsequenceMatcher &s) {
            return "subsequence(max_gap=" + std::to_string(s.max_gap) + ")";
        });

    py::class_<seq::ItemSetSequence, std::shared_ptr<seq::ItemSetSequence>> iss(
        m, "EngineItemSetSequence", "A sequence of item-sets (items: numbers or texts).");
    def_engine_state(iss);
    iss.def("__len__", [](const seq::ItemSetSequence &s) { return s.itemsets.size(); })
        .def("itemsets",
             [](const seq::ItemSetSequence &s) {
                 py::list out;
                 for (const auto &set : s.itemsets) {
                     py::list items;
                     for (const auto &item : set) {
                         // An item is either a double or a text. Numbers therefore come back as
                         // floats, 3 as 3.0, and std::get would throw if the item held anything
                         // else.
                         if (const auto *d = std::get_if<double>(&item))
                             items.append(py::float_(*d));
                         else
                             items.append(py::str(std::get<std::string>(item)));
                     }
                     out.append(items);
                 }
                 return out;
             },
             "The item-sets as lists of items (numbers as floats).");

    // Both classes share the template, so a change in bind_matcher affects the two alike.
    bind_matcher<ListMatcher>(m, ListMatcher::kName, "Matches an item-set sequence against a collection of list values.");
    bind_matcher<SingletonMatcher>(m, SingletonMatcher::kName,
                                   "Matches an item-set sequence against a collection of single values.");
}

}  // namespace zentra::py::morva
