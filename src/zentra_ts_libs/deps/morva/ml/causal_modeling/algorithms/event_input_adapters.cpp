// Input adapters of the incident analytics: time-stamped events onto an equidistant grid
// (timeStampedToTimeEquidistant), equidistant sequences into sliding windows
// (timeEquidistantToWindowed), the encoder and embedder interfaces and the PCA embedder.
//
// Every check that the adapters make on their arguments raises a bare AssertionError, also
// when the interpreter runs with assertions disabled: no loop runs past a failed check.
#include <pybind11/numpy.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>

#include "zentra/events/event_grid.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/compare.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/replace_file.hpp"
#include "zentra/py/shared_errors.hpp"
#include "zentra/py/value_bounds.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace ev = zentra::events;

namespace {

// Turns time-stamped events into an equidistant sequence, cuts such sequences into index and data
// windows, and projects vectors with PCA. The marker -1 links the first two stages: it stands for
// a padded position in the index arrays, and the data arrays hold the padding object or zero row
// there. Alignment runs as one C++ pass when both strategy functions are the class's own, and
// otherwise calls the caller's Python functions. Windowing keeps the index windows on the instance
// and narrows them together with the data. The embedder must be fitted or loaded before it can
// transform.
constexpr std::int64_t kMarker = -1;
constexpr const char *kTimestampCol = "timestamps";
// The grid of one alignment is held in memory (one position per grid point).
constexpr double kMaxGridPoints = 1e9;

zp::Globals G;
// These handles are compared by identity in align_events. They are filled after the class is
// finished, so they hold the same function objects that an instance finds by attribute lookup.
zp::Persistent g_causal;   // the class's own bucket and reconciliation functions, for the fast path
zp::Persistent g_nearest;
zp::Persistent g_reconcile;
zp::Persistent g_windowed;  // timeEquidistantToWindowed, whose constants fit compares with

// The first call on such a constant gives the Python class and a second call creates the object,
// hence the double parentheses in kStandardScaler()().
const zp::LazyAttr kStandardScaler{"sklearn.preprocessing", "StandardScaler"};
const zp::LazyAttr kPCA{"sklearn.decomposition", "PCA"};
const zp::LazyModule kPickle{"pickle"};



// Python's a == b / a != b (element-wise on arrays).
py::object cmp(py::handle a, py::handle b, int op) { return zp::py_compare_object(a, b, op); }
// On arrays the result is a boolean array and not a single truth value, so callers reduce it with
// any or all.
py::object eq_arr(py::handle a, py::handle b) { return cmp(a, b, Py_EQ); }
py::object ne_arr(py::handle a, py::handle b) { return cmp(a, b, Py_NE); }

// [1:], the tail of a shape or of the columns
py::object from_one() { return zentra::py::import_module("builtins").attr("slice")(1, py::none()); }

// Subclasses of ndarray pass as well; lists do not, so callers that accept lists convert them
// first.
bool is_array(py::handle x) { return py::isinstance(x, zp::np().attr("ndarray")); }
bool is_list(py::handle x) { return py::isinstance<py::list>(x); }

// Read from the instance for each message, so a prefix changed after construction takes effect.
std::string prefix(py::handle self) { return py::str(self.attr("verbose_prefix")).cast<std::string>(); }
bool verbose(py::handle self) { return zp::py_truth(self.attr("verbose")); }

// print(text, end=end, flush=flush) through the current sys.stdout.
void say(const std::string &text, const char *end = "\n", bool flush = false) {
    // Fetched on each call, so output follows a redirected sys.stdout.
    py::object out = zentra::py::import_module("sys").attr("stdout");
    out.attr("write")(py::str(text + end));
    if (flush) out.attr("flush")();
}

// Uses Python's format, so fixed(25.0, 1) gives "25.0" whatever the C++ locale is.
std::string fixed(double v, int digits) {
    return py::str("{:." + std::to_string(digits) + "f}").attr("format")(v).cast<std::string>();
}

// The engine client's series class, if the client is loaded (no instance exists otherwise).
bool is_engine_series(py::handle x) {
    py::dict mods = zentra::py::import_module("sys").attr("modules");
    const char *path = "zentra_ts_libs.deps.morva.data_structures.time_series.TimeSeries";
    // Looks only at modules already loaded, so the test never triggers an import of the client.
    // Without the module the answer is false.
    if (!mods.contains(path)) return false;
    return py::isinstance(x, mods[path].attr("TimeSeries"));
}

// ---------------------------------------------------------------------------------------
// Alignment

// Progress lines of one phase: index i of `count` items is reported when i is a multiple of
// floor(count / 100), with the percentage ceil(100 * i / count).
struct Progress {
    // With count = 250 the step is 2, and index 4 prints ceil(400 / 250) = 2 percent. Below 100
    // items the step is 0 and no percentage is printed.
    bool on;
    std::string head;
    std::int64_t count, every;
    Progress(bool verbose_on, std::string h, std::int64_t n) : on(verbose_on), head(std::move(h)), count(n), every(n / 100) {}
    void at(std::int64_t i) const {
        // The zero test has to stand before the modulo, which would otherwise divide by zero for
        // fewer than 100 items.
        if (!on || every == 0 || i % every != 0) return;
        const double p = std::ceil(static_cast<double>(100 * i) / static_cast<double>(count));
        // The carriage return lets the next line overwrite this one, and the flush makes it appear
        // although no newline follows.
        say(head + std::to_string(static_cast<std::int64_t>(p)) + "% ", "\r", true);
    }
    // Prints the whole series at once, for phases whose work does not run through a loop that
    // could call at().
    void all() const {
        if (!on || every == 0) return;
        for (std::int64_t i = 0; i < count; i += every) at(i);
    }
    // Moves past the line that the carriage returns kept rewriting. The newline is printed in
    // verbose mode even when no percentage was.
    void end() const {
        if (on) say("");
    }
};

// Time stamps and grid in one arithmetic: int64 when stamps and resolution are integers,
// double otherwise (the host's promotion of the stamp array with the resolution).
struct Stamps {
    // Selects the pair in use: i with ires when true, d with dres when false. The other pair stays
    // empty or zero, so readers go through with_stamps.
    bool integer = false;
    std::vector<std::int64_t> i;
    std::vector<double> d;
    std::int64_t ires = 0;
    double dres = 0;
};

// Checks the resolution first and then copies the stamps into plain C++ vectors, so later passes
// can run without touching Python objects.
Stamps read_stamps(py::array ts, py::handle res) {
    Stamps s;
    const char kind = ts.dtype().kind();
    // The float test comes first and settles the matter for Python floats. NumPy integers are
    // tested separately because they are not subclasses of Python's int.
    const bool int_res = !py::isinstance<py::float_>(res) &&
                         (py::isinstance<py::int_>(res) || py::isinstance(res, zp::np().attr("integer")));
    double r = 0;
    try {
        // Going through Python's float accepts numbers of many types. Anything it refuses is
        // reported as a ValueError chained to the original exception.
        r = py::float_(py::reinterpret_borrow<py::object>(res)).cast<double>();
    } catch (py::error_already_set &e) {
        zp::raise_from(e, PyExc_ValueError, "time_resolution must be a positive number, got " + py::repr(res).cast<std::string>());
    }
    // Written as !(r > 0) so that NaN is refused too, since r <= 0 would be false for it.
    if (!(r > 0) || !std::isfinite(r))
        zp::raise(PyExc_ValueError,
                  "time_resolution must be a positive finite number, got " + py::repr(res).cast<std::string>());
    // Both sides have to be integral. Stamps [0, 10, 25] with resolution 5 stay in int64, while
    // resolution 0.5 or float stamps switch everything to double.
    s.integer = int_res && (kind == 'i' || kind == 'u' || kind == 'b');
    if (s.integer) {
        py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> a(ts.attr("astype")("int64"));
        s.i.assign(a.data(), a.data() + a.size());
        // Read again from the original object instead of from r, because a double cannot hold each
        // large 64-bit integer exactly.
        s.ires = py::int_(py::reinterpret_borrow<py::object>(res)).cast<std::int64_t>();
    } else {
        py::array_t<double, py::array::c_style | py::array::forcecast> a(ts.attr("astype")("float64"));
        s.d.assign(a.data(), a.data() + a.size());
        s.dres = int_res ? static_cast<double>(py::int_(py::reinterpret_borrow<py::object>(res)).cast<std::int64_t>()) : r;
    }
    return s;
}

// Calls f with the pointer and resolution of the active pair. Both calls are compiled, so f has to
// return the same type for int64 and double. The pointer is valid only while the Stamps object
// lives.
template <class F>
decltype(auto) with_stamps(const Stamps &s, F &&f) {
    if (s.integer) return f(s.i.data(), s.ires);
    return f(s.d.data(), s.dres);
}

// Any function other than the nearest rule maps to causal, so the result means something only
// after the caller has established that the function is one of the two built-in ones.
ev::BucketRule rule_of(py::handle fn) {
    return fn.is(g_nearest.get()) ? ev::BucketRule::nearest : ev::BucketRule::causal;
}

// operator.index accepts Python and NumPy integers and raises TypeError for floats. Negative
// positions are refused instead of counting from the end, since the result is also used as a C++
// vector index.
py::object as_index(py::handle v, const char *what, std::int64_t size) {
    py::object i = zentra::py::import_module("operator").attr("index")(v);
    const auto k = i.cast<std::int64_t>();
    if (k < 0 || k >= size)
        zp::raise(PyExc_IndexError, std::string(what) + " returned position " + std::to_string(k) +
                                        ", outside 0.." + std::to_string(size - 1));
    return i;
}

// Works in stages: check the input, size the grid, assign each event to a point, choose one winner
// per point, drop long padding runs, trim the tail and gather the output. The winners hold
// original event positions or the marker, so the events themselves are gathered just once, at the
// end.
py::object align_events(py::object self, py::object event_list, py::object timestamp_list, py::object drop_n) {
    py::object numpy = zp::np();
    if (is_list(event_list)) event_list = numpy.attr("array")(event_list);
    if (is_list(timestamp_list)) timestamp_list = numpy.attr("array")(timestamp_list);
    zp::py_assert(is_array(event_list) && is_array(timestamp_list));
    py::array events = event_list, ts = timestamp_list;
    zp::py_assert(ts.ndim() == 1);
    // len counts the rows, so for two-dimensional events n is the number of events and not of
    // values.
    const auto n = static_cast<std::int64_t>(py::len(events));
    zp::py_assert(n == static_cast<std::int64_t>(py::len(ts)));
    // Has to come before the span is computed, which reads the first and last stamp.
    if (n == 0) zp::raise(PyExc_IndexError, prefix(self) + " (ERROR): no events to align (empty event list)");

    // the padding object must fit one event
    py::object pad = self.attr("padding_object");
    // Events of shape (n, 1) have rows of shape (1,), so a scalar 0 becomes array([0]) to pass the
    // shape check below. The new value is kept on the instance for later calls.
    if (numpy.attr("isscalar")(pad).cast<bool>() && events.ndim() == 2 && events.shape(1) == 1) {
        pad = numpy.attr("array")(py::make_tuple(pad));
        self.attr("padding_object") = pad;
    }
    // For events of shape (10, 3) the padding object must have shape (3,). One-dimensional events
    // need a padding object that is neither list nor array, so that it can fill a single element.
    if (events.ndim() >= 2)
        zp::py_assert(numpy.attr("shape")(pad).cast<py::tuple>().equal(numpy.attr("shape")(events[py::int_(0)])));
    else
        zp::py_assert(!is_list(pad) && !is_array(pad));

    py::object res = self.attr("time_resolution");
    const Stamps st = read_stamps(ts, res);
    // Only the first and last stamp set the extent of the grid, which is why the stamps are
    // expected in ascending order.
    const double span = with_stamps(st, [&](auto *t, auto r) {
        return static_cast<double>(t[n - 1] - t[0]) / static_cast<double>(r);
    });
    // The count stays a double until it has passed the limit below. Converting a double beyond the
    // int64 range to an integer would be undefined behaviour.
    const auto points_d = ev::grid_points(span);
    if (!points_d) zp::raise(PyExc_ValueError, "time stamps must be finite numbers");
    zp::py_assert(*points_d > 0);
    if (*points_d > kMaxGridPoints)
        zp::raise(PyExc_ValueError, prefix(self) + " (ERROR): the grid would hold " + fixed(*points_d, 0) +
                                        " points, more than 1000000000; use a coarser time_resolution");
    const auto points = static_cast<std::int64_t>(*points_d);

    // Left empty when the caller passes None, which plan_output receives as no run length at all.
    std::optional<std::int64_t> drop_run;
    std::int64_t drop_given = 0;  // the caller's value as an integer, for the report
    if (!drop_n.is_none()) {
        drop_given = zp::int_of(drop_n, zp::Where::argument("timeStampedToTimeEquidistant.transform",
                                                           "drop_n_consecutive_paddings"),
                                "a run length that fits in 64 bits");
        // a run length below 1 counts as 1: padding never removes an event
        drop_run = std::max<std::int64_t>(1, drop_given);
    }

    const bool talk = verbose(self);
    const std::string P = prefix(self);
    Progress p_bucket(talk, P + " (INFO): Bucket distribution: ", n);
    Progress p_recon(talk, P + " (INFO): Candidate reconciliation: ", points);
    Progress p_out(talk, P + " (INFO): Generating output arrays: ", points);

    py::object bucket_fn = self.attr("_bucket_assignment_func");
    py::object recon_fn = self.attr("reconciliation_func");
    // The test is by identity. A wrapper around a built-in function, or an override in a subclass,
    // counts as a foreign function and takes the general path.
    const bool own_bucket = bucket_fn.is(g_causal.get()) || bucket_fn.is(g_nearest.get());
    const bool own_recon = recon_fn.is(g_reconcile.get());
    // The grid size was computed from the two end stamps, so a NaN or infinity in the middle would
    // still be undetected here. Integer stamps cannot hold either.
    if (own_bucket && !st.integer)
        for (double v : st.d)
            if (!std::isfinite(v)) zp::raise(PyExc_ValueError, "time stamps must be finite numbers");

    ev::Alignment al;
    // The pass reads only the copied stamps and plain C++ values, which is what permits it to run
    // without the interpreter lock.
    if (own_bucket && own_recon) {
        const ev::BucketRule rule = rule_of(bucket_fn);
        std::optional<std::string> off_grid;
        {
            ::zentra::py::WithoutGil nogil;
            try {
                al = with_stamps(st, [&](auto *t, auto r) { return ev::align_nearest(t, n, t[0], r, points, rule); });
            } catch (ev::GridPositionError &e) {
                // Only the text is kept here. A Python exception can be raised only with the lock
                // held, so that waits until the block has ended.
                off_grid = e.what();
            }
        }
        if (off_grid) zp::raise(PyExc_IndexError, *off_grid);
    }
    if (own_bucket && own_recon) {
        // progress lines of the fast path: the same lines, written once the pass is done
        p_bucket.all();
        p_bucket.end();
        p_recon.all();
        p_recon.end();
    } else {
        // general path: the caller's functions, called as the documented protocol says
        py::object t0 = ts[py::int_(0)];
        py::list grid;
        std::vector<std::int64_t> pos(static_cast<std::size_t>(n));
        if (!own_bucket) {
            // The grid as the caller's function sees it: with t0 = 100 and resolution 10 the
            // entries are (100, set()), (110, set()), (120, set()) and so on. It costs one tuple
            // and one set per point, so it is built only for a foreign bucket function.
            for (std::int64_t k = 0; k < points; ++k)
                grid.append(py::make_tuple(zp::py_add(t0, zp::py_mul(py::int_(k), res)), py::set()));
            for (std::int64_t i = 0; i < n; ++i) {
                p_bucket.at(i);
                py::object k = as_index(bucket_fn(grid, ts[py::int_(i)]), "bucket assignment function", points);
                // Added straight after each assignment, so the function can see on its next call
                // which events each point already holds.
                grid[k].cast<py::tuple>()[1].attr("add")(i);
                pos[static_cast<std::size_t>(i)] = k.cast<std::int64_t>();
            }
        } else {
            p_bucket.all();
            try {
                with_stamps(st, [&](auto *t, auto r) {
                    const auto tl = ev::grid_time(t[0], r, points - 1);
                    // Same spacing as in bucket_rule: second grid time minus first. A one-point
                    // grid has no second time, so the resolution stands in.
                    const auto delta = points > 1 ? ev::grid_time(t[0], r, 1) - t[0] : r;
                    for (std::int64_t i = 0; i < n; ++i)
                        pos[static_cast<std::size_t>(i)] =
                            ev::bucket_position(t[i], t[0], tl, delta, points, rule_of(bucket_fn));
                    return 0;
                });
            } catch (ev::GridPositionError &e) {
                zp::raise(PyExc_IndexError, e.what());
            }
        }
        p_bucket.end();
        // members per grid point, in ascending position order
        std::vector<std::int64_t> start(static_cast<std::size_t>(points) + 1, 0), members(static_cast<std::size_t>(n));
        for (auto k : pos) ++start[static_cast<std::size_t>(k) + 1];
        for (std::size_t k = 0; k < static_cast<std::size_t>(points); ++k) start[k + 1] += start[k];
        {
            // A working copy of the group starts, because start itself is still needed as the
            // group bounds below. Filling in rising i keeps each group in ascending event order.
            std::vector<std::int64_t> fill(start.begin(), start.end() - 1);
            for (std::int64_t i = 0; i < n; ++i) members[static_cast<std::size_t>(fill[static_cast<std::size_t>(pos[i])]++)] = i;
        }
        // Points that receive no event simply keep the marker.
        al.winner.assign(static_cast<std::size_t>(points), kMarker);
        for (std::int64_t c = 0; c < points; ++c) {
            p_recon.at(c);
            const auto b = start[static_cast<std::size_t>(c)], e = start[static_cast<std::size_t>(c) + 1];
            if (e - b == 0) {
                ++al.padded;
                continue;
            }
            // A lone event wins without a call, so the caller's reconciliation function never sees
            // fewer than two candidates.
            if (e - b == 1) {
                al.winner[static_cast<std::size_t>(c)] = members[static_cast<std::size_t>(b)];
                continue;
            }
            std::int64_t w = 0;
            // Reached only with a foreign bucket function, since two built-in functions take the
            // fast path above.
            if (own_recon) {
                w = with_stamps(st, [&](auto *t, auto r) {
                    const auto g = ev::grid_time(t[0], r, c);
                    std::int64_t best = 0;
                    // The strict comparison keeps the earliest candidate on equal distance, as
                    // argmin does in _default_reconciliation_function.
                    for (std::int64_t j = 1; j < e - b; ++j)
                        if (ev::distance(g, t[members[b + j]]) < ev::distance(g, t[members[b + best]])) best = j;
                    return best;
                });
            } else {
                // The candidates' original positions. Indexing with them gives the function events
                // and stamps in matching order, so its answer is a place among the candidates and
                // not an event position.
                py::array_t<std::int64_t> idx(e - b);
                std::copy(members.begin() + b, members.begin() + e, idx.mutable_data());
                // With a built-in bucket function the Python grid was never built, so the grid
                // time is computed here by the same formula.
                py::object target = own_bucket ? zp::py_add(t0, zp::py_mul(py::int_(c), res))
                                               : grid[py::int_(c)].cast<py::tuple>()[0];
                w = as_index(recon_fn(target, events[idx], ts[idx]), "reconciliation function", e - b)
                        .cast<std::int64_t>();
            }
            // Translates the place among the candidates back to an event position: with b = 1 and
            // w = 1 the winner is members[2]. The other e - b - 1 events of the point count as
            // dropped.
            al.winner[static_cast<std::size_t>(c)] = members[static_cast<std::size_t>(b + w)];
            al.dropped += e - b - 1;
        }
        p_recon.end();
    }

    // From here on plan.grid_index lists the grid points that stay, in output order. Winners and
    // times are looked up through it, so a point left out shortens the output without shifting the
    // times of the others.
    ev::OutputPlan plan = ev::plan_output(al.winner, drop_run);
    p_out.all();
    p_out.end();
    if (talk && plan.skipped > 0)
        say(P + " (INFO): Skipped total " + std::to_string(plan.skipped) +
            " frames due to consecutive padding (length=" + std::to_string(drop_given) + ")");

    // trailing trim: entries equal to the padding object, element by element
    std::int64_t nzeropad = al.padded;
    auto m = static_cast<std::int64_t>(plan.grid_index.size());
    py::object array_equal = numpy.attr("array_equal");
    // Worked out once for all padded points. A padding object containing NaN does not equal itself
    // under array_equal, so trailing padding is then left in place.
    const bool pad_equals_itself = array_equal(pad, pad).cast<bool>();
    // Walks back from the end and stops at the first entry that differs. With winners [0, 1, -1,
    // -1], ordinary padding and an event 1 that differs from it, m goes from 4 to 2.
    while (m > 0) {
        const std::int64_t o = al.winner[static_cast<std::size_t>(plan.grid_index[m - 1])];
        const bool same = o < 0 ? pad_equals_itself : array_equal(events[py::int_(o)], pad).cast<bool>();
        if (!same) break;
        --m;
        --nzeropad;
    }

    // The winners of the entries that survived the trim. m can be 0, which gives an empty array.
    py::array_t<std::int64_t> orig(m);
    bool any_pad = false;
    for (std::int64_t k = 0; k < m; ++k) {
        orig.mutable_data()[k] = al.winner[static_cast<std::size_t>(plan.grid_index[k])];
        any_pad = any_pad || orig.data()[k] < 0;
    }
    // The return type is spelled out because the lambda yields int64 arrays for one pair of stamps
    // and double arrays for the other. Kept points 0 and 3 with first stamp 100 and resolution 10
    // give the times 100 and 130.
    py::array times = with_stamps(st, [&](auto *t, auto r) -> py::array {
        using T = std::remove_cv_t<std::remove_pointer_t<decltype(t)>>;
        py::array_t<T> a(m);
        for (std::int64_t k = 0; k < m; ++k) a.mutable_data()[k] = ev::grid_time(t[0], r, plan.grid_index[k]);
        return a;
    });
    py::object aligned;
    // Object arrays are collected row by row, so each entry is handed over as the Python object it
    // is, without merging the padding object into the event array first.
    if (events.dtype().kind() == 'O') {
        py::list rows;
        for (std::int64_t k = 0; k < m; ++k)
            rows.append(orig.data()[k] < 0 ? pad : py::object(events[py::int_(orig.data()[k])]));
        aligned = numpy.attr("array")(rows);
        // An array made from an empty list would lose the element type and the row shape. The
        // empty slice of events keeps both.
        if (m == 0) aligned = events[py::slice(0, 0, 1)];
    } else if (any_pad || m == 0) {
        // events with the padding object as one more row: numpy's common type of both
        py::object ext = events.ndim() >= 2
                             ? numpy.attr("concatenate")(py::make_tuple(events, numpy.attr("asarray")(pad)[py::none()]))
                             : numpy.attr("append")(events, pad);
        py::array_t<std::int64_t> at(m);
        // The padding row sits behind the n events at position n. With n = 4, original indexes [0,
        // -1, 2] become [0, 4, 2].
        for (std::int64_t k = 0; k < m; ++k) at.mutable_data()[k] = orig.data()[k] < 0 ? n : orig.data()[k];
        aligned = ext[at];
    } else {
        // Without padding in the output the events keep their own element type, even if the
        // padding object is of a wider one.
        aligned = events[orig];
    }

    if (talk) {
        // n is at least 1 since empty input was refused above, so the ratios cannot divide by
        // zero.
        const double per = static_cast<double>(n);
        say(P + " (INFO): Aligned " + std::to_string(n) + " original objects onto " + std::to_string(m) +
            " grid points (resolution " + std::to_string(zp::py_int(res).cast<std::int64_t>()) + ")\n Padded " +
            std::to_string(nzeropad) + " (pads/obj = " + fixed(static_cast<double>(nzeropad) / per, 4) +
            ")\n Dropped " + std::to_string(al.dropped) + " (drops/obj = " + fixed(static_cast<double>(al.dropped) / per, 4) +
            ")");
    }
    return py::make_tuple(aligned, times, orig);
}

// One definition serves both uses: it is registered on the class and called from C++ by
// transform_ts and transform.
const zp::Method kAlign{"_align_with_reconciliation_func",
                        "(self, event_list, timestamp_list, drop_n_consecutive_paddings=None)", align_events,
                        "Aligns events (an array or list) with their ascending time stamps onto the grid first stamp + "
                        "k * time_resolution: every event goes to the point its bucket assignment function names, "
                        "several events of one point are reconciled into one (candidates in ascending position "
                        "order), empty points take the padding object (original index PADDING_INDEX_MARKER), a "
                        "padded point whose run of consecutive padded points reaches drop_n_consecutive_paddings "
                        "(a value below 1 counts as 1) is left out, and trailing entries equal to the padding object "
                        "are trimmed (a real event equal to it as well). Returns (aligned events, grid times, "
                        "original indexes); an output trimmed to nothing gives three empty arrays. After "
                        "single-column events a scalar padding object is replaced on the instance by a "
                        "one-element array. An empty input raises IndexError, a zero, negative or non-finite "
                        "time_resolution ValueError; failed checks raise AssertionError."};

py::object transform_ts(py::object self, py::object event_ts, py::object drop_n) {
    zp::py_assert(is_engine_series(event_ts));
    // Times and values share one array and therefore one element type. Integer times next to float
    // values arrive as floats, and the alignment then runs in double.
    py::object aux = event_ts.attr("to_df")(py::arg("convert_dates") = false).attr("to_numpy")();
    py::object all = py::slice(py::none(), py::none(), py::none());
    py::object stamps = aux[py::make_tuple(all, 0)];
    // Slicing from column 1 keeps the events two-dimensional even with a single value column, the
    // case in which align_events turns a scalar padding object into an array.
    py::object events = aux[py::make_tuple(all, from_one())];
    py::object r = kAlign(self, events, stamps, drop_n);
    // The aligned times become a named column first, and the same name then tells the series
    // constructor which column holds the time.
    py::object df = zp::import_attr("zentra_ts_libs.deps.morva.ml.causal_modeling.util", "numpy_to_dataframe")(
        py::arg("data") = r[py::int_(0)], py::arg("timestamps") = r[py::int_(1)], py::arg("time_column_name") = kTimestampCol);
    py::object series = zp::import_attr("zentra_ts_libs.deps.morva", "time_series")(df, py::arg("ts_column") = kTimestampCol);
    return py::make_tuple(series, r[py::int_(2)]);
}

const zp::Method kTransformTs{"_transform_ts", "(self, event_ts, drop_n_consecutive_paddings=None)", transform_ts,
                             "Aligns an engine series (first column the time, the others the values) and returns "
                             "(engine series with the time column \"timestamps\", original indexes)."};

// The built-in bucket rules as the host would compute them on the grid list.
py::int_ bucket_rule(py::object grid, py::object t, ev::BucketRule rule) {
    const auto n = static_cast<std::int64_t>(py::len(grid));
    py::object t0 = grid[py::int_(0)][py::int_(0)];
    if (zp::py_lt(t, t0)) return py::int_(0);
    // Settled before the spacing is read. On a one-point grid these two tests place each ordinary
    // stamp, so the second grid entry is not needed.
    if (zp::py_ge(t, grid[py::int_(-1)][py::int_(0)])) return py::int_(n - 1);
    py::object delta = zp::py_sub(grid[py::int_(1)][py::int_(0)], t0);
    const double q = py::float_(zp::py_div(zp::py_sub(t, t0), delta)).cast<double>();
    const double f = rule == ev::BucketRule::causal ? std::floor(q) : std::nearbyint(q);
    // Has to precede the cast, because converting NaN or infinity to an integer is undefined
    // behaviour.
    if (!std::isfinite(f)) zp::raise(PyExc_ValueError, "cannot place a time stamp that is not a number on the grid");
    return py::int_(static_cast<std::int64_t>(f));
}

// ---------------------------------------------------------------------------------------
// Windowing

py::object grep_data(py::object self, py::object d, py::object idx, py::object zeroobj) {
    (void)self;
    py::object numpy = zp::np();
    py::object marks = eq_arr(idx, py::int_(kMarker));
    // With no marker present zeroobj is neither used nor checked, and the result keeps the element
    // type of d.
    if (!numpy.attr("any")(marks).cast<bool>()) return d[idx];
    py::object shape = numpy.attr("shape")(d);
    py::object row_shape = shape[from_one()];
    if (zeroobj.is_none()) zeroobj = numpy.attr("zeros")(row_shape);
    zp::py_assert(numpy.attr("shape")(zeroobj).cast<py::tuple>().equal(row_shape));
    // vstack puts zeroobj below the rows of two-dimensional data. For one-dimensional data it is a
    // single value, which append adds at the end.
    py::object ext = py::len(shape) >= 2 ? numpy.attr("vstack")(py::make_tuple(d, zeroobj))
                                         : numpy.attr("append")(d, zeroobj);
    // Position of the appended row. With four data rows z is 4, and the index window [-1, 0]
    // becomes [4, 0].
    const auto z = static_cast<std::int64_t>(py::len(ext)) - 1;
    py::object at = numpy.attr("where")(marks, z, idx);
    return ext[at];
}

const zp::Method kGrep{"_grep_data_by_index", "(self, d, idx, zeroobj=None)", grep_data,
                       "The rows of d at the positions in idx (shape of idx, then one row's shape); marker entries "
                       "give zeroobj (zeros of one row's shape when None), numpy's common type of both."};

void report_drop(py::handle self, std::int64_t before, std::int64_t after) {
    if (!verbose(self)) return;
    const std::int64_t dropped = before - after;
    // The test avoids a division by zero when there were no windows. Going from 8 windows to 6
    // reports 2 dropped, 25.0%.
    const double pct = before > 0 ? 100.0 * static_cast<double>(dropped) / static_cast<double>(before) : 0.0;
    say(prefix(self) + " (INFO): Dropped " + std::to_string(dropped) + " (" + fixed(pct, 1) +
        "%) windows due to all-pad.");
}

// The window length or step as int() gives it, a NaN, an infinity or a number beyond 64 bits
// refused with the ValueError naming the setting (the constructor's `step` is kept as `wstep`).
std::int64_t window_setting(py::handle self, const char *attr) {
    // The instance attribute is wstep but the constructor parameter is step, so the error names
    // what the caller wrote.
    const bool step = std::string_view(attr) == "wstep";
    return zp::int_of(self.attr(attr), zp::Where::parameter_of("timeEquidistantToWindowed", step ? "step" : "wlen"),
                      step ? "a finite window step of at least 1" : "a finite window length of at least 1");
}

// Both drop rules need windows x rows x components and a zeroobj with one value per component.
// Violations end in AssertionError before anything is compared.
void check_windows(py::handle d, py::handle zeroobj) {
    zp::py_assert(is_array(d));
    py::array a = py::reinterpret_borrow<py::array>(d);
    zp::py_assert(a.ndim() == 3);
    zp::py_assert(static_cast<py::ssize_t>(py::len(zeroobj)) == a.shape(2));
}

py::object drop_full_pad(py::object self, py::object d, py::object zeroobj) {
    check_windows(d, zeroobj);
    py::object numpy = zp::np();
    py::array a = d;
    const auto wlen = window_setting(self, "wlen");
    py::list keep;
    // Windows whose row count differs from the configured wlen are all kept, as the loop in the
    // else branch shows.
    if (a.shape(1) == wlen) {
        // a window is dropped when every row equals zeroobj (NaN never equal)
        py::object eq = numpy.attr("all")(eq_arr(d, numpy.attr("asarray")(zeroobj)), py::arg("axis") = py::make_tuple(1, 2));
        py::array_t<bool> e(numpy.attr("asarray")(eq, py::arg("dtype") = "bool"));
        for (py::ssize_t w = 0; w < e.size(); ++w)
            if (!e.data()[w]) keep.append(w);
    } else {
        for (py::ssize_t w = 0; w < a.shape(0); ++w) keep.append(w);
    }
    // The explicit int64 matters when keep is empty: numpy would make a float array of an empty
    // list and refuse it as an index.
    py::object out = static_cast<py::ssize_t>(keep.size()) < a.shape(0) ? py::object(d[numpy.attr("array")(keep, py::arg("dtype") = "int64")]) : d;
    report_drop(self, a.shape(0), static_cast<std::int64_t>(keep.size()));
    return py::make_tuple(out, keep);
}

py::object drop_nth(py::object self, py::object d, py::object n, py::object zeroobj) {
    check_windows(d, zeroobj);
    py::array a = d;
    const auto k = zp::py_int(n).cast<std::int64_t>();
    // n counts from the end when negative: -1 is the last row, also of one-row windows.
    zp::py_assert(k >= 0 ? k < a.shape(1) : -k <= a.shape(1));
    py::object numpy = zp::np();
    py::object all = py::slice(py::none(), py::none(), py::none());
    py::object first = zeroobj[py::int_(0)];
    // Picks component 0 of row k in each window. NaN differs from everything, itself included, so
    // a window with NaN there is kept. The positions returned rise, so the windows stay in order.
    py::object keep = numpy.attr("flatnonzero")(
        ne_arr(d[py::make_tuple(all, py::int_(k), py::int_(0))], first)).attr("astype")("int64");
    const auto kept = static_cast<std::int64_t>(py::len(keep));
    py::object out = kept < a.shape(0) ? py::object(d[keep]) : d;
    report_drop(self, a.shape(0), kept);
    return py::make_tuple(out, keep);
}

const zp::Method kDropFull{"_drop_full_pad_windows", "(self, d, zeroobj)", drop_full_pad,
                           "Drops the windows of d (windows x rows x components) all of whose wlen rows equal "
                           "zeroobj; returns (surviving windows, list of their positions). d itself comes back when "
                           "nothing is dropped. Prints the drop report when verbose (0.0% for no windows)."};
const zp::Method kDropNth{"_drop_nth_zero_windows_index_based", "(self, d, n, zeroobj)", drop_nth,
                          "Drops the windows whose row n (0 first, -1 last) has zeroobj's first component in its "
                          "first place (only component 0 is compared); returns (surviving windows, int64 array of "
                          "their positions). Prints the drop report when verbose."};

// Builds the index windows first and derives the data windows from them with grep_data. The index
// array is therefore the link from each window row back to its row in x.
py::object fit_windows(py::object self, py::object x, py::object zeroobj, py::object dropz, py::object head,
                       py::object tail) {
    py::object numpy = zp::np();
    // Only the first element of the helper's result is used, as the array to cut.
    if (is_engine_series(x))
        x = zp::import_attr("zentra_ts_libs.deps.morva.ml.causal_modeling.util", "timeseries_to_numpy")(x)[py::int_(0)];
    zp::py_assert(is_array(x));
    py::array xa = x;
    zp::py_assert(xa.ndim() >= 1);
    // The default is one zero row shaped like a row of x. For one-dimensional x that shape is (),
    // so the zero object is a single value.
    if (zeroobj.is_none())
        zeroobj = numpy.attr("zeros")(numpy.attr("shape")(x)[from_one()]);
    else if (is_list(zeroobj))
        zeroobj = numpy.attr("array")(zeroobj);
    const auto wlen = window_setting(self, "wlen");
    const auto step = window_setting(self, "wstep");
    // The constructor stores any value, so the lower bounds are enforced here, before window_index
    // receives the numbers.
    if (wlen < 1) zp::raise(PyExc_ValueError, prefix(self) + " (ERROR): wlen must be at least 1, got " + std::to_string(wlen));
    if (step < 1) zp::raise(PyExc_ValueError, prefix(self) + " (ERROR): step must be at least 1, got " + std::to_string(step));
    py::object mode = self.attr("padding_mode");
    py::object cls = g_windowed.obj();
    // Compared by value with the class constants. A mode equal to neither of the two means no
    // padding and raises no error.
    const ev::Padding pad = zp::py_eq(mode, cls.attr("PADDING_MODE_HEADPADDING"))   ? ev::Padding::head
                            : zp::py_eq(mode, cls.attr("PADDING_MODE_TAILPADDING")) ? ev::Padding::tail
                                                                                    : ev::Padding::none;
    const auto n = static_cast<std::int64_t>(xa.shape(0));
    std::int64_t windows = 0;
    std::vector<std::int64_t> idx;
    {
        ::zentra::py::WithoutGil nogil;
        // Runs on plain integers without the interpreter lock. Five rows with wlen 3 and step 1
        // give [0,1,2], [1,2,3], [2,3,4] without padding. Head padding puts two markers in front,
        // so the first window is [-1,-1,0].
        idx = ev::window_index(n, wlen, step, pad, windows);
    }
    // idx is one flat run of windows times wlen entries, which fills this array row by row.
    py::array_t<std::int64_t> index({static_cast<py::ssize_t>(windows), static_cast<py::ssize_t>(wlen)});
    std::copy(idx.begin(), idx.end(), index.mutable_data());
    self.attr("_fitted_index_array") = index.attr("copy")();
    py::object d = kGrep(self, x, self.attr("_fitted_index_array"), zeroobj);
    // Replaces the data and the index windows from the same list of surviving positions, so that
    // row i of one keeps describing row i of the other. The int64 conversion again covers an empty
    // list.
    auto narrow = [&](py::object r) {
        d = r[py::int_(0)];
        self.attr("_fitted_index_array") =
            self.attr("_fitted_index_array")[numpy.attr("asarray")(r[py::int_(1)], py::arg("dtype") = "int64")];
    };
    // The rules run one after another, each on the survivors of the one before. They accept only
    // three-dimensional windows, so x must be two-dimensional when one of these flags is set.
    if (zp::py_truth(dropz)) narrow(kDropFull(self, d, zeroobj));
    if (zp::py_truth(head)) narrow(kDropNth(self, d, py::int_(0), zeroobj));
    if (zp::py_truth(tail)) narrow(kDropNth(self, d, py::int_(-1), zeroobj));
    return d;
}

// ---------------------------------------------------------------------------------------
// PCA embedder

py::object flatten_fit_transform(py::object self, py::object X, py::object do_fit) {
    // An X of shape (10, 24, 8) is treated as 240 rows of 8 values. With proj_dim 3 the projection
    // has shape (240, 3) and is folded back to (10, 24, 3).
    py::object numpy = zp::np();
    zp::py_assert(is_array(X) || is_list(X));
    if (is_list(X)) X = numpy.attr("array")(X);
    py::tuple shape = X.attr("shape");
    zp::py_assert(py::len(shape) >= 2);
    py::object lead = shape[py::slice(0, -1, 1)];
    py::object rows = X.attr("reshape")(-1, shape[py::int_(-1)]);
    py::object scaler = self.attr("stdscaler");
    const bool fitting = zp::py_truth(do_fit);
    // None here means that standardisation was switched off, and the rows go to PCA as they are.
    if (!scaler.is_none()) {
        if (fitting) {
            if (verbose(self)) say(prefix(self) + " (INFO): Generating standardization object.");
            // Learns mean and scale from these rows, whereas the other branch reuses the learnt
            // values. PCA therefore sees data on the same scale in fit and in transform.
            rows = scaler.attr("fit_transform")(rows);
        } else {
            rows = scaler.attr("transform")(rows);
        }
    }
    py::object proj;
    if (fitting) {
        // Each fit makes a new PCA object, so nothing from an earlier fit carries over.
        py::object pca = kPCA()(py::arg("n_components") = self.attr("proj_dim"));
        self.attr("pcaobj") = pca;
        proj = pca.attr("fit_transform")(rows);
    } else {
        proj = self.attr("pcaobj").attr("transform")(rows);
    }
    // Works because each input row gave one projected row in the same order. lead is a tuple, and
    // adding the one-element tuple appends the new last dimension.
    return proj.attr("reshape")(zp::py_add(lead, py::make_tuple(self.attr("proj_dim"))));
}

const zp::Method kFlatten{"_flatten_fit_transform", "(self, X, do_fit)", flatten_fit_transform,
                          "Pools every leading dimension of X (an array or list, two or more dimensions) as rows, "
                          "standardises and projects them (fitting first when do_fit) and restores the leading "
                          "dimensions with proj_dim components."};

// The scaler is stored together with the PCA object because transform needs both. The verbose
// settings are not part of the stored form.
void dump_params(py::object self, py::object f) {
    py::dict state;
    state["pcaobj"] = self.attr("pcaobj");
    state["stdscaler"] = self.attr("stdscaler");
    state["proj_dim"] = self.attr("proj_dim");
    state["orig_dim"] = self.attr("orig_dim");
    kPickle().attr("dump")(state, f);
}

void load_params(py::object self, py::object f) {
    py::object state = kPickle().attr("load")(f);
    // Overwrites the dimensions given to the constructor as well. Each of the four keys has to be
    // present, or the lookup raises KeyError.
    for (const char *k : {"pcaobj", "orig_dim", "stdscaler", "proj_dim"}) self.attr(k) = state[py::str(k)];
}

const zp::Method kDump{"_dump_params", "(self, f)", dump_params,
                       "Writes the stored form, one pickled dict (\"pcaobj\", \"stdscaler\", \"proj_dim\", "
                       "\"orig_dim\"), to the open handle f."};
const zp::Method kLoad{"_load_params", "(self, f)", load_params,
                       "Reads one pickled dict from the open handle f into pcaobj, orig_dim, stdscaler and proj_dim. "
                       "Unpickling runs code: load only files you trust."};

// `io` on the handle `f` (one with the method `op`), or on the file named `f`: read from it, or
// written whole or not at all (zp::write_replacing).
void with_file(py::object self, py::object f, const char *op, const zp::Method<void(py::object, py::object)> &io) {
    // Tested first, so any object with a read or write method counts as a handle. It is left open,
    // since the caller owns it.
    if (zp::has_attr(f, op)) {
        io(self, f);
    } else if (py::isinstance<py::str>(f) && std::string_view(op) == "write") {
        zp::write_replacing(f, [&](py::handle raw) { io(self, py::reinterpret_borrow<py::object>(raw)); });
    } else if (py::isinstance<py::str>(f)) {
        // Binary mode, because the stored form is a pickle.
        py::object fh = zentra::py::import_module("builtins").attr("open")(f, "rb");
        try {
            // The file is closed before the exception continues, so a failed load does not leave
            // it open.
            io(self, fh);
        } catch (...) {
            fh.attr("close")();
            throw;
        }
        fh.attr("close")();
    } else {
        // Reached by anything that is neither a handle nor a str, pathlib paths included.
        zp::raise_unsupported_handle(prefix(self), f);
    }
}

// Creates a class with four abstract methods, of which only the second has a varying name. With
// abc.ABC as base the markers are enforced, so a subclass must define all four before it can be
// instantiated.
void define_interface(py::module_ &m, const char *name, const char *middle, const char *doc) {
    zp::ClassBuilder c(m, name, {zp::import_attr("abc", "ABC")}, doc);
    c.init_unlisted("(self, *argv, **kwargs)", "Accepts any arguments and ignores them.");
    for (const char *op : {"fit", middle, "save", "load"})
        c.def_abstract(op, "(self, *args, **kwargs)", [](py::object, py::args, py::kwargs) {
            zp::raise_bare(PyExc_NotImplementedError);
        }, "Abstract: each concrete adapter chooses its arguments. The base version raises NotImplementedError().");
    c.finish();
}

}  // namespace

// The order of the blocks matters: staticPCAEmbedder reads the embedder class from the module, and
// the saved function handles can be taken only from a finished class.
ZENTRA_MODULE(m) {
    m.doc() = "Input adapters of the incident analytics: event alignment onto an equidistant grid, windowing of "
              "equidistant sequences, the encoder and embedder interfaces and the PCA embedder.";
    G.bind(m);
    zp::lazy_globals(m, {{"np", "numpy"}});
    m.attr("PADDING_INDEX_MARKER") = py::int_(kMarker);
    m.attr("MORVA_TIMESTAMP_COLNAME") = py::str(kTimestampCol);

    {
        zp::ClassBuilder c(m, "timeStampedToTimeEquidistant", {},
                           "Puts time-stamped events onto an equidistant grid of step time_resolution starting at "
                           "the first time stamp: one event per grid point (bucket assignment, then "
                           "reconciliation), the padding object where none falls, and the original index of every "
                           "output entry (PADDING_INDEX_MARKER for padding). The class's own bucket and "
                           "reconciliation functions run in one C++ pass; other functions are called per event "
                           "and per crowded grid point with the grid as a list of (time, set) pairs.");
        c.def(
            "__init__", "(self, time_resolution, padding_object, reconciliation_func=None, bucket_assignment_func=None, verbose=True)",
            [](py::object self, py::object res, py::object pad, py::object recon, py::object bucket, py::object verb) {
                self.attr("verbose") = verb;
                // Uses the type of the actual object, so messages from a subclass carry the
                // subclass's name.
                self.attr("verbose_prefix") = py::type::of(self).attr("__name__");
                self.attr("time_resolution") = res;
                // The default is looked up on self, so a subclass that overrides it gets its own
                // function, and align_events then takes the general path.
                self.attr("reconciliation_func") = recon.is_none() ? self.attr("_default_reconciliation_function") : recon;
                self.attr("_default_bucket_assignment_function") = self.attr("_causal_bucket_assignment_function");
                self.attr("_bucket_assignment_func") =
                    bucket.is_none() ? self.attr("_default_bucket_assignment_function") : bucket;
                // align_events compares shapes and refuses lists, so a padding row given as a list
                // is converted once here.
                if (is_list(pad)) pad = zp::np().attr("array")(pad);
                self.attr("padding_object") = pad;
            },
            "Stores the settings unchanged (a list padding object becomes an array); the functions default to "
            "the causal bucket assignment and the nearest-time reconciliation.");
        c.def_static("_causal_bucket_assignment_function", "(grid, timestamp)",
                     [](py::object g, py::object t) { return bucket_rule(g, t, ev::BucketRule::causal); },
                     "Before the first grid time: 0; at or after the last: the last position; otherwise "
                     "floor((timestamp - t0) / delta), delta = grid time 1 - grid time 0.");
        c.def_static("_min_distance_bucket_assignment_function", "(grid, timestamp)",
                     [](py::object g, py::object t) { return bucket_rule(g, t, ev::BucketRule::nearest); },
                     "As the causal rule, with the nearest integer (half to even) in place of the floor.");
        c.def_static(
            "_default_reconciliation_function", "(target_timestamp, candidates, timestamps)",
            [](py::object target, py::object candidates, py::object timestamps) {
                zp::py_assert(is_array(timestamps));
                const auto k = py::len(candidates);
                zp::py_assert(k > 0 && k == py::len(timestamps));
                py::object numpy = zp::np();
                // Only the stamps decide; the candidates serve for the length check. Target 100
                // with stamps [96, 104] is a tie, and argmin returns position 0.
                return py::int_(numpy.attr("argmin")(numpy.attr("abs")(zp::py_sub(target, timestamps))));
            },
            "The position of the time stamp nearest to target_timestamp, the first on ties.");
        c.def_static(
            "_sort_events_by_time", "(event_list, timestamp_list)",
            [](py::object events, py::object stamps) {
                zp::py_assert(is_array(events));
                zp::py_assert(is_array(stamps));
                zp::py_assert(py::len(events) == py::len(stamps));
                // The stable kind keeps events with equal stamps in their given order.
                // align_events does not sort, so unsorted input has to go through this or a
                // similar step first.
                py::object order = zp::np().attr("argsort")(stamps, py::arg("kind") = "stable");
                return py::make_tuple(events[order], stamps[order], order.attr("tolist")());
            },
            "(events, time stamps, positions) in time order, a stable sort.");
        c.def_static(
            "_is_sorted_ascending", "(x)",
            [](py::object x) {
                const auto n = py::len(x);
                // Starting at 1 makes empty and one-element input count as sorted. Equal
                // neighbours pass, since only a real decrease returns false.
                for (std::size_t i = 1; i < n; ++i)
                    if (zp::py_lt(x[py::int_(i)], x[py::int_(i - 1)])) return false;
                return true;
            },
            "False as soon as an element is below the one before it.");
        c.def(kAlign);
        c.def(kTransformTs);
        c.def(
            "transform", "(self, events, timestamp_list, drop_n_consecutive_paddings=None)",
            [](py::object self, py::object events, py::object stamps, py::object drop) -> py::object {
                // The series test comes first because a series carries its own times in its first
                // column.
                if (is_engine_series(events)) return kTransformTs(self, events, drop);
                return kAlign(self, events, stamps, drop);
            },
            "An engine series goes to _transform_ts (timestamp_list ignored), anything else to "
            "_align_with_reconciliation_func.");
        py::object cls = c.finish();
        // Fetched from the finished class so that the identity tests in align_events compare
        // against the registered functions.
        g_causal = cls.attr("_causal_bucket_assignment_function");
        g_nearest = cls.attr("_min_distance_bucket_assignment_function");
        g_reconcile = cls.attr("_default_reconciliation_function");
    }
    {
        zp::ClassBuilder c(m, "timeEquidistantToWindowed", {},
                           "Input: an array of time-equidistant events and a window length. Output: an array of "
                           "window slices made by running a window through the linear input. The row rules "
                           "compare only component 0 of a row.");
        // fit compares padding_mode with these attributes through g_windowed, so it reads the
        // constants of this class and not those of a subclass.
        c.attr("PADDING_MODE_NOPADDING", py::str("nopadding"));
        c.attr("PADDING_MODE_HEADPADDING", py::str("headpadding"));
        c.attr("PADDING_MODE_TAILPADDING", py::str("tailnopadding"));
        c.attr("PADDING_INDEX_MARKER", py::int_(kMarker));
        c.def(
            "__init__", "(self, wlen, step=1, padding_mode='nopadding', verbose=True)",
            [](py::object self, py::object wlen, py::object step, py::object mode, py::object verb) {
                self.attr("wlen") = wlen;
                // Stored under another name than the parameter; fit reads wstep, so code that
                // changes the step later has to set that attribute.
                self.attr("wstep") = step;
                self.attr("padding_mode") = mode;
                self.attr("verbose") = verb;
                self.attr("verbose_prefix") = py::type::of(self).attr("__name__");
            },
            "Stores the settings; wlen and step below 1 are refused by fit.");
        c.def(
            "fit", "(self, x, zeroobj=None, dropz=False, drop_non_head=False, drop_non_tail=False)", fit_windows,
            "Cuts x (an array, or an engine series) into windows of wlen positions, step apart, with wlen - 1 "
            "padded positions before (head padding) or after (tail padding) the rows; stores the index windows "
            "in _fitted_index_array, gathers the data windows (zeroobj at padded positions) and applies the "
            "drop rules asked for, narrowing the index windows alike. No fitting window gives zero windows.");
        // The constructor sets no such attribute, so a call before the first fit raises
        // AttributeError. After drop rules the array holds the surviving windows only.
        c.def(
            "getOriginalIndexes", "(self)", [](py::object self) { return self.attr("_fitted_index_array"); },
            "The index windows of the last fit (the stored array).");
        c.def(kDropFull);
        c.def(kDropNth);
        c.def(
            "_drop_all_zero_windows", "(self, idx)",
            [](py::object self, py::object idx) -> py::object {
                (void)self;
                zp::py_assert(is_array(idx));
                py::object numpy = zp::np();
                py::object marks = eq_arr(idx, py::int_(kMarker));
                // An empty idx also leaves here, so the reshape below always has at least one row
                // to work with.
                if (!numpy.attr("any")(marks).cast<bool>()) return idx;
                // One flattened row per window, whatever the number of dimensions. [[-1, -1], [-1,
                // 0]] keeps only its second window.
                py::object rows = marks.attr("reshape")(py::len(idx), -1);
                return idx[numpy.attr("logical_not")(numpy.attr("all")(rows, py::arg("axis") = 1))];
            },
            "The index windows that do not consist of markers only (idx itself when it holds no marker).");
        c.def(kGrep);
        // Needed by fit_windows, which reads the padding constants from this handle.
        g_windowed = c.finish();
    }
    define_interface(m, "InputAdapterRawToEncoded", "encode",
                     "Template of adapters that extract raw records and encode them (fit, encode, save, load).");
    // Has to run before the next block, which takes this class as its base.
    define_interface(m, "embedder", "transform",
                     "Adapters from encoded vectors to embedding vectors, static or contextualised (fit, transform, "
                     "save, load).");
    {
        zp::ClassBuilder c(m, "staticPCAEmbedder", {m.attr("embedder")},
                           "Implements a linear PCA projection: every vector (the last dimension) on its own, "
                           "optionally standardised first; leading dimensions are pooled as rows.");
        c.def(
            "__init__", "(self, orig_dim, proj_dim, standardize=True, verbose=True)",
            [](py::object self, py::object orig, py::object proj, py::object standardize, py::object verb) {
                self.attr("orig_dim") = orig;
                self.attr("proj_dim") = proj;
                // None marks the unfitted state, which transform and save test for. Both fit and
                // load replace it.
                self.attr("pcaobj") = py::none();
                // The first call resolves the class and the second creates the scaler, so the
                // import is not asked for when standardize is false.
                self.attr("stdscaler") = zp::py_truth(standardize) ? kStandardScaler()() : py::none();
                self.attr("verbose") = verb;
                self.attr("verbose_prefix") = py::type::of(self).attr("__name__");
            },
            "Stores the dimensions; a new StandardScaler when standardize.");
        c.def(kFlatten);
        // Unlike scikit-learn's own fit, the result is the projected data and not the object
        // itself.
        c.def(
            "fit", "(self, X)", [](py::object self, py::object X) { return kFlatten(self, X, py::bool_(true)); },
            "Fits scaler and PCA on the rows of X and returns the projection of X.");
        c.def(
            "transform", "(self, X)",
            [](py::object self, py::object X) {
                // Catches use before fit or load, when there is no PCA object to call.
                zp::py_assert(!self.attr("pcaobj").is_none());
                return kFlatten(self, X, py::bool_(false));
            },
            "The projection of X with the fitted state.");
        c.def(
            "save", "(self, f)",
            [](py::object self, py::object f) {
                // Checked before with_file opens or replaces anything, so an unfitted embedder
                // leaves an existing file untouched.
                if (self.attr("pcaobj").is_none())
                    zp::raise(PyExc_RuntimeError, prefix(self) + " (ERROR): Need to call fit() before save()");
                with_file(self, f, "write", kDump);
            },
            "Writes the stored form to an open handle (at its position, left open) or a file name.");
        // Needs no earlier fit: the loaded state fills pcaobj, after which transform works.
        c.def(
            "load", "(self, f)", [](py::object self, py::object f) { with_file(self, f, "read", kLoad); },
            "Reads a stored form from an open handle or a file name. Unpickling runs code: trusted files only.");
        c.def(kDump);
        c.def(kLoad);
        c.finish();
    }
}
