// The two searches: the query window, the queries, the scan of every database partition
// for candidate windows and their ranking by MMD distance.
//
// The scan walks a partition's positions with the GIL held (the locator runs here in C++
// on the time array unless a subclass or the instance overrides it, the progress line and
// the locator's message are printed in scan order); the candidates' distances are then
// computed by the shared kernel with the GIL released, all queries against each window at
// once, and ranked by a stable sort on the distance.
#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>

#include "embedding_search_ranking.hpp"
#include "zentra/distances/mmd.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/parallel/pool.hpp"

namespace esr {

namespace {

namespace zd = zentra::distances;

bool verbose_of(py::handle self) { return zp::py_truth(self.attr("verbose")); }

// A score entry before it becomes a tuple: its distance, its candidate window (partition
// key and times in Scored) and, for distances from an overriding routine, the routine's own
// value object.
struct Entry {
    // The sort key. For an overriding routine it is the float form of the returned value, kept
    // beside the original object that `value` points to.
    double key;
    // Index into keys, first and last of Scored. Entries of different queries for the same window
    // carry the same number.
    std::uint32_t window;
    std::uint32_t value;  // kOwnValue: a float made from key
};
// The largest 32-bit value serves as the marker, so a real index into Scored::values must stay
// below it.
constexpr std::uint32_t kOwnValue = 0xffffffffu;

// Window data is stored once and entries refer to it by index: 3 queries over 1000 windows give
// 3000 entries but 1000 keys. Sorting a list moves entries only, so the indices stay valid. keys,
// first and last must grow together, one element per window.
struct Scored {
    std::vector<std::vector<Entry>> lists;
    std::vector<py::object> keys, first, last;  // per candidate window
    std::vector<py::object> values;
};

// The locator on a slice [0, n) of a float64 time array, as _find_window_from_scratch
// computes it.  nullopt: (None, None).
std::optional<std::pair<std::size_t, std::size_t>> locate(py::handle self, const double *t, std::size_t n,
                                                          double end_time, double win_len,
                                                          const std::optional<double> &tol) {
    // Reads t[0] and t[1], so the caller must pass at least two elements. Times of zero or below
    // are left out of the order test.
    if (t[1] < t[0] && t[0] > 0 && t[1] > 0)
        zp::raise(PyExc_RuntimeError, format("ERROR: Alert ordering seems off. time1=%f time0=%f",
                                             py::make_tuple(t[1], t[0])));
    // Both ends snap to the nearest stored time. With times 100, 160, 220, 300, an end of 300 and
    // a length of 130, the end is index 3 and the start target 170 snaps to 160, index 1.
    const std::size_t tei = zd::nearest_index(t, n, end_time);
    const std::size_t tsi = zd::nearest_index(t, n, end_time - win_len);
    // Both ends landing on one position, or in reverse order, is no window.
    if (tsi >= tei) return std::nullopt;
    if (!tol) return std::make_pair(tsi, tei);
    // Ratio of the found span to the wanted one. A span of 140 for a length of 130 gives about
    // 1.077, which passes a tolerance of 0.1 and fails one of 0.05. Without a tolerance this test
    // is skipped and the snapped window is accepted as it is.
    const double rel = (t[tei] - t[tsi]) / win_len;
    if (rel > 1.0 + *tol || rel < 1.0 - *tol) {
        // The flag lives on the instance and both searches clear it at their start, so the message
        // appears at most once per search from here, however many positions fail.
        if (verbose_of(self) && !zp::py_truth(self.attr("has_shown_warn"))) {
            self.attr("has_shown_warn") = true;
            say(format("INFO: failed to find window within tolerance of %.1f%% ending at %d.. continuing (will "
                       "not show repeated warnings).",
                       py::make_tuple(100 * *tol, py::int_(static_cast<long long>(std::trunc(end_time))))));
        }
        return std::nullopt;
    }
    return std::make_pair(tsi, tei);
}

// What a search hands to scan(). queries and owners run in parallel: owners[i] names the result
// list that receives the distances of queries[i], and each owner must be below `lists`, since it
// indexes the result lists directly.
struct Scan {
    py::object self;
    py::list queries;                 // the query arrays, in order
    std::vector<std::size_t> owners;  // the result list of each query
    std::size_t lists = 0;
    py::object window_len;            // as the locator override receives it
    // wl is the candidate window length as a double, the same length as window_len. ts and te are
    // the first and last times of the query window, used to keep candidates off the query itself.
    double wl = 0, ts = 0, te = 0;
    // Step between the positions tried as window ends; at least 1, since a step of 0 would never
    // advance the scan.
    std::int64_t subsample = 1;
    bool progress = false;
    bool per_query_dims = false;      // search: a width mismatch is the distance's own error
    const char *unknown_routine = "";
};

// For each partition, walks the time array, treats positions as possible window ends, and collects
// the distinct windows found. Which windows qualify depends on times alone, not on a query's
// content, so a single walk serves all queries of the call. The result lists come back unsorted,
// in scan order; ranked() sorts them.
Scored scan(Scan &s) {
    py::object self = s.self;
    const bool verbose = verbose_of(self);
    py::object np = G("np");
    py::dict emb_db = self.attr("emb_db");
    py::object times_db = self.attr("db_time_array");
    py::object alphas = self.attr("mmd_alphas");
    py::object tol_obj = self.attr("win_len_tol");
    std::optional<double> tol;
    if (!tol_obj.is_none()) tol = py::float_(tol_obj).cast<double>();
    // True when the locator that would run is the module's own; then the C++ version can stand in
    // for a Python call at each position.
    const bool native = kFindWindow.runs_own(self);
    Scored out;
    out.lists.resize(s.lists);
    std::optional<zd::WindowScorer> scorer;
    py::list keep;  // float64 copies of the queries
    bool checked = false;

    for (auto [key_h, rows_h] : emb_db) {
        py::object key = py::reinterpret_borrow<py::object>(key_h);
        if (verbose) say(format("DEBUG: Searching partition %s ...", py::make_tuple(key)));
        py::object T = times_db[key];
        // Td is the contiguous float64 view or copy that the loop reads through `t`, and it must
        // outlive that pointer. T is kept beside it because the result tuples and an overriding
        // locator receive elements of the original array.
        py::array_t<double, py::array::c_style> Td = np.attr("ascontiguousarray")(T, "float64");
        const auto n = static_cast<std::size_t>(Td.size());
        const double *t = Td.data();
        // Subsampling applies only when it leaves about ten or more positions: with a step of 10,
        // 100 times are stepped by 10, while 95 times are all visited.
        const std::int64_t stride = static_cast<std::int64_t>(n) >= 10 * s.subsample ? s.subsample : 1;
        // Number of positions the loop visits, rounded up: 100 times at step 10 give 99 / 10 + 1 =
        // 10. Zero is handled apart because n is unsigned and n - 1 would wrap.
        const std::size_t disp_n = n == 0 ? 0 : (n - 1) / static_cast<std::size_t>(stride) + 1;
        const std::size_t disp_chunk = disp_n / 10;
        // The current window, as inclusive positions in the whole partition; -1 means none has
        // been found yet.
        std::ptrdiff_t t1i = -1, t2i = -1;
        std::vector<zd::RowWindow> windows;
        py::object routine_values;  // a routine other than the kernel: scored here, in order
        bool kernel = true;
        std::size_t c = 0;
        for (std::size_t ti = 0; ti < n; ti += static_cast<std::size_t>(stride), ++c) {
            // Prints about every tenth of the visited positions. Below ten positions disp_chunk is
            // 0, and testing it first avoids a modulo by zero.
            if (s.progress && verbose && disp_chunk > 0 && c % disp_chunk == 0) {
                zp::lib::builtins().attr("print")(format("\r%d%%", py::make_tuple((100 * c) / disp_n)),
                                                  py::arg("end") = "", py::arg("flush") = true);
            }
            const double tv = t[ti];
            // A time of exactly zero is not used as a window end.
            if (tv == 0.0) continue;
            const double start = tv - s.wl;
            // The window would have to begin before the partition's first time.
            if (start < t[0]) continue;
            // Skips a candidate whose start or end falls within the query's own time span, limits
            // included. With a query from 1000 to 1600 and a length of 600, an end at 1700 starts
            // at 1100 and is skipped; an end at 2300 starts at 1700 and stays.
            if ((s.ts <= start && start <= s.te) || (s.ts <= tv && tv <= s.te)) continue;
            // Once a window is known, the search is narrowed to the stretch from its start to the
            // current position. On ascending times a later end cannot need an earlier start, so
            // the front part need not be looked at again. Before the first window the whole array
            // is searched.
            const std::size_t from = t1i < 0 ? 0 : static_cast<std::size_t>(t1i);
            const std::size_t len = t1i < 0 ? n : ti + 1 - from;
            std::optional<std::pair<std::size_t, std::size_t>> found;
            // The C++ locator needs two elements for its order test; a shorter slice goes through
            // the Python call instead.
            if (native && len >= 2) {
                found = locate(self, t + from, len, tv, s.wl, tol);
            } else {
                py::object part = t1i < 0 ? T : T[py::slice(py::int_(from), py::int_(ti + 1), py::none())];
                auto [a, b] = zp::unpack_pair(
                    kFindWindow(self, part, T[py::int_(ti)], s.window_len, tol_obj));
                // A None for either end counts as not found.
                if (!a.is_none() && !b.is_none())
                    found = std::make_pair(a.cast<std::size_t>(), b.cast<std::size_t>());
            }
            if (t1i < 0) {
                if (!found) continue;  // the current window stays none
                // The first search ran on the whole array, so its indices already are partition
                // positions.
                t1i = static_cast<std::ptrdiff_t>(found->first);
                t2i = static_cast<std::ptrdiff_t>(found->second);
            } else {
                if (!found) continue;
                // Here the indices count from the slice's start and are shifted back: with from =
                // 40, a found pair (0, 5) means positions 40 to 45.
                const auto n1 = static_cast<std::ptrdiff_t>(found->first + from);
                const auto n2 = static_cast<std::ptrdiff_t>(found->second + from);
                // Neighbouring end positions can snap to the same window; it is taken once, or it
                // would appear repeatedly in the ranking.
                if (n1 == t1i && n2 == t2i) continue;
                t1i = n1;
                t2i = n2;
            }
            // Both ends are inclusive, so a difference of 2 means three rows, the smallest window
            // scored. A shorter one is dropped, but it has already become the current window and
            // so still moves the start of the next slice.
            if (t2i - t1i < 2) continue;
            py::object routine = self.attr("mmd_distance_routine");
            py::object own = self.attr("_mmd_v2");
            // Compared by identity, so an equal but distinct object is refused. The test sits
            // after the filters above: a scan in which no candidate gets this far does not raise
            // it.
            if (!routine.is(own)) zp::raise(PyExc_RuntimeError, s.unknown_routine);
            if (!checked) {
                checked = true;
                kernel = own.is(own_mmd_v2.get());
            }
            if (kernel) {
                // Only positions are noted during the walk; the distances follow after it in one
                // call for the whole partition.
                windows.push_back({static_cast<std::size_t>(t1i), static_cast<std::size_t>(t2i)});
                continue;
            }
            // an overriding _mmd_v2: called per candidate, as the routine is
            py::list y;
            // The Python slice excludes its end, hence t2i + 1 to keep the last row.
            y.append(rows_h[py::slice(py::int_(t1i), py::int_(t2i + 1), py::none())]);
            py::object r = routine(py::arg("x") = s.queries, py::arg("y") = y, py::arg("alphas") = alphas);
            // Brings the result to a flat list of one value per query. With a single query the
            // squeeze leaves a scalar, which atleast_1d turns back into a list of one.
            py::list values = np.attr("atleast_1d")(np.attr("squeeze")(r)).attr("tolist")();
            check(py::len(values) == s.owners.size());
            const auto w = static_cast<std::uint32_t>(out.keys.size());
            out.keys.push_back(key);
            out.first.push_back(T[py::int_(t1i)]);
            out.last.push_back(T[py::int_(t2i)]);
            for (std::size_t q = 0; q < s.owners.size(); ++q) {
                py::object v = values[q];
                // The float orders the entry, while the index points to the untouched value
                // object, which ranked() returns in its place. The index is read before the object
                // is appended, so it names the slot about to be filled.
                out.lists[s.owners[q]].push_back(
                    {py::float_(v).cast<double>(), w, static_cast<std::uint32_t>(out.values.size())});
                out.values.push_back(v);
            }
        }
        if (s.progress && verbose) say(py::str(""));
        if (windows.empty()) continue;

        // Built at the first partition that has windows and reused for later ones, as queries and
        // alphas stay the same during the scan.
        if (!scorer) {
            std::vector<zd::VectorSet> sets;
            for (py::handle q : s.queries) {
                py::array_t<double, py::array::c_style> a = np.attr("ascontiguousarray")(q, "float64");
                // The sets hold bare pointers into these arrays. The list keeps the arrays alive
                // until the scan returns; without it the pointers would dangle once `a` goes out
                // of scope.
                keep.append(a);
                // A one-dimensional query counts as vectors of width 1.
                sets.push_back({a.data(), static_cast<std::size_t>(a.shape(0)),
                                a.ndim() > 1 ? static_cast<std::size_t>(a.shape(1)) : 1});
            }
            std::vector<double> g;
            for (py::handle v : py::iter(alphas)) g.push_back(py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>());
            try {
                ::zentra::py::WithoutGil release;
                // The GIL guard lives inside the try block, so it is gone, and the GIL held again,
                // by the time the handler raises a Python error. No Python object may be touched
                // while it is in force.
                scorer.emplace(std::move(sets), std::move(g), zentra::parallel::num_threads());
            } catch (const std::invalid_argument &e) {
                zp::raise(PyExc_ValueError, std::string("rbf_mmd(): ") + e.what());
            }
        }
        // `rows` owns the memory that P points to and must stay in scope until score() has
        // returned.
        py::array_t<double, py::array::c_style> rows = np.attr("ascontiguousarray")(rows_h, "float64");
        if (rows.ndim() != 2)
            zp::raise(PyExc_ValueError, "rbf_mmd(): the database rows of " + std::string(py::str(key)) +
                                            " must be a 2-D array");
        const zd::VectorSet P{rows.data(), static_cast<std::size_t>(rows.shape(0)),
                              static_cast<std::size_t>(rows.shape(1))};
        // One block per window, holding one distance per query. With 3 queries, the distance of
        // window 1 to query 2 is at 1 * 3 + 2 = 5.
        std::vector<double> d(windows.size() * scorer->queries());
        try {
            ::zentra::py::WithoutGil release;
            scorer->score(P, windows, d.data());
        } catch (const std::invalid_argument &e) {
            zp::raise(PyExc_ValueError, std::string("rbf_mmd(): ") + e.what());
        }
        // Windows are appended in scan order; the stable sort relies on this to settle ties.
        for (std::size_t w = 0; w < windows.size(); ++w) {
            const auto id = static_cast<std::uint32_t>(out.keys.size());
            out.keys.push_back(key);
            out.first.push_back(T[py::int_(windows[w].first)]);
            out.last.push_back(T[py::int_(windows[w].last)]);
            for (std::size_t q = 0; q < scorer->queries(); ++q)
                out.lists[s.owners[q]].push_back({d[w * scorer->queries() + q], id, kOwnValue});
        }
    }
    return out;
}

// The entries of list `l` sorted by distance, stably (equal distances keep scan order; NaN
// last), as (distance, partition key, start time, end time) tuples.
py::list ranked(Scored &sc, std::size_t l, std::int64_t topk = 0) {
    // Sorts the stored list in place, so `sc` is changed.
    std::vector<Entry> &entries = sc.lists[l];
    std::stable_sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
        // NaN compares false with everything, which would break the ordering std::stable_sort
        // requires. These two tests place it after every number and treat two NaNs as equal.
        if (std::isnan(a.key)) return false;
        if (std::isnan(b.key)) return true;
        return a.key < b.key;
    });
    std::size_t n = entries.size();
    // Zero or a negative topk keeps the full list, and one larger than the list is cut to its
    // length: of 40 entries, topk = 5 returns 5 and topk = 100 returns 40.
    if (topk > 0) n = std::min<std::size_t>(n, static_cast<std::size_t>(topk));
    py::list out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Entry &e = entries[i];
        py::object value = e.value == kOwnValue ? py::object(py::float_(e.key)) : sc.values[e.value];
        out[i] = py::make_tuple(std::move(value), sc.keys[e.window], sc.first[e.window], sc.last[e.window]);
    }
    return out;
}

// operator.index accepts integers and objects that act as one, such as numpy integers, and refuses
// 2.0 or "2". That refusal is turned into a ValueError with the original error as its cause, so
// callers see one exception type for a wrong kind and for a value below 1.
std::int64_t subsample_of(py::handle v) {
    py::object idx;
    try {
        idx = zentra::py::import_module("operator").attr("index")(v);
    } catch (py::error_already_set &e) {
        zp::raise_from(e, PyExc_ValueError, "subsample_search must be a positive integer, got " +
                                                std::string(py::repr(v)));
    }
    const auto s = idx.cast<std::int64_t>();
    if (s < 1) zp::raise(PyExc_ValueError, "subsample_search must be a positive integer, got " + std::to_string(s));
    return s;
}

// Both ends are inclusive: tsi = 4 and tei = 7 give four ids.
py::list window_ids(py::handle pool, std::int64_t tsi, std::int64_t tei) {
    py::list ids;
    for (std::int64_t i = tsi; i <= tei; ++i) ids.append(pool[py::int_(i)][py::str("id")]);
    return ids;
}

// The hit test; false: bail out.
bool hits_ok(py::handle self, py::list ids, py::object alert_hit_list) {
    // None turns the test off. An empty list does not: it yields zero hits and ends the search.
    if (alert_hit_list.is_none()) return true;
    std::size_t hits = 0;
    for (py::handle id : ids) hits += zp::contains(alert_hit_list, id) ? 1 : 0;
    if (hits == 0) {
        say(py::str("WARNING: none of the window alerts are hits...BAILING OUT as per option."));
        return false;
    }
    if (verbose_of(self))
        say(py::str("INFO: There are {} hits within the window of {} alerts. Proceeding.").format(hits, py::len(ids)));
    return true;
}

// The adapted window length, with its message.
py::object adapt(py::handle self, py::object ts, py::object te) {
    // Python subtraction keeps the type of the stored times. Times 1000 and 8200 give 7200,
    // reported as 2.00 hrs.
    py::object wl = zp::py_sub(te, ts);
    if (verbose_of(self))
        say(format("INFO: Adjusting window_len to %.1f (%.2f hrs), to match query length found, per user option.",
                   py::make_tuple(wl, zp::py_div(wl, py::int_(3600)))));
    return wl;
}

// Builds one query per alert in the window, each with that alert left out, then scans the database
// once for all of them. Entries are placed in `info` first and filled in later, so an early return
// hands back what was gathered up to then.
py::dict search_drop_each(py::object self, py::object time_of_interest, py::object window_len,
                          py::object subsample_search, py::object adapt_window_len, py::object alert_hit_list) {
    // Validated first, so a bad value fails before the instance is changed or anything is encoded.
    const std::int64_t subsample = subsample_of(subsample_search);
    self.attr("has_shown_warn") = false;
    py::dict info;
    const bool verbose = verbose_of(self);
    const bool adapting = zp::py_truth(adapt_window_len);
    py::object times = self.attr("sorted_query_alert_times");
    auto [tsi_o, tei_o] = zp::unpack_pair(kFindWindow(self, times, time_of_interest, window_len,
                                                      adapting ? py::object(self.attr("win_len_tol")) : py::object(py::none())));
    if (tsi_o.is_none()) return info;
    const auto tsi = tsi_o.cast<std::int64_t>(), tei = tei_o.cast<std::int64_t>();
    // A difference of 3 means four alerts, which leaves three after one is dropped. Positions 10
    // to 12 give 2 and return the empty dictionary.
    if (tei - tsi < 3) {
        say(format("WARN: Insufficient number of alerts found within the requested window (%d)",
                   py::make_tuple(tei - tsi)));
        return info;
    }
    // These two times serve twice: as the adapted length and as the span that scan() keeps
    // candidates away from.
    py::object ts = times[py::int_(tsi)], te = times[py::int_(tei)];
    if (adapting) window_len = adapt(self, ts, te);
    if (verbose && subsample != 1)
        say(format("WARN: running search with subsampling factor %d", py::make_tuple(subsample)));
    py::object pool = self.attr("alerts_for_query");
    py::list ids = window_ids(pool, tsi, tei);
    // Stored before the hit test, so a search that bails out still reports which alerts were in
    // the window.
    info["all_window_alerts"] = ids;
    if (!hits_ok(self, ids, alert_hit_list)) return info;

    const auto total = static_cast<std::int64_t>(py::len(ids));
    if (verbose) say(py::str("INFO: Generating embedded queries for all drops..."));
    std::vector<py::dict> entries;
    for (std::int64_t drop = 0; drop < total; ++drop) {
        if (verbose)
            say(py::str("INFO: removing alert {} (index {}) of total {} from query").format(drop + 1, tsi + drop,
                                                                                          total));
        py::list query_alerts;
        for (std::int64_t i = tsi; i <= tei; ++i)
            if (i != tsi + drop) query_alerts.append(pool[py::int_(i)]);
        py::dict entry;
        entry["id"] = pool[py::int_(tsi + drop)][py::str("id")];
        // `entry` is a reference to one Python dictionary, shared by `info` and `entries`; what is
        // written to it later shows in both. With tsi = 10, drop 2 removes the alert at position
        // 12 and is filed as "dropped_alert_2".
        info[py::str("dropped_alert_" + std::to_string(drop))] = entry;
        entries.push_back(entry);
        py::object query = py::none(), info_q = py::none(), timeids_q = py::none();
        try {
            py::object r = self.attr("_encoding_func")(query_alerts);
            py::list items;
            for (py::handle it : py::iter(r)) {
                // Follows Python's rule for unpacking into three names. Stopping at the fourth
                // item also ends the loop on an iterator that never finishes.
                if (py::len(items) == 3) zp::raise(PyExc_ValueError, "too many values to unpack (expected 3)");
                items.append(it);
            }
            if (py::len(items) < 3)
                zp::raise(PyExc_ValueError, "not enough values to unpack (expected 3, got " +
                                                std::to_string(py::len(items)) + ")");
            query = items[0];
            info_q = items[1];
            timeids_q = items[2];
        } catch (py::error_already_set &e) {
            // A ValueError costs only this drop: its text is printed and the query is set to None,
            // which the size test below turns into an ignored drop. Other exceptions end the
            // search.
            if (!e.matches(PyExc_ValueError)) throw;
            say(py::str(e.value()));
            query = py::none();
        }
        if (query.is_none() || py::len(query) < 2) {
            say(py::str("ERROR: Query window size insufficient (< 2 vectors). Ignoring this drop."));
            entry["query_embedding"] = py::none();
            entry["query_info"] = py::none();
            entry["query_timeids"] = py::none();
            continue;
        }
        if (verbose) say(format("INFO: Query created with size %s", py::make_tuple(py::str(query.attr("shape")))));
        entry["query_embedding"] = query;
        entry["query_info"] = info_q;
        entry["query_timeids"] = timeids_q;
    }
    Scan s;
    s.self = self;
    s.lists = static_cast<std::size_t>(total);
    // Ignored drops leave gaps, so each query records its drop number. If drop 1 of 0 to 3 has no
    // query, owners is 0, 2, 3 and the second query's distances go to list 2.
    for (std::int64_t d = 0; d < total; ++d) {
        py::object q = entries[static_cast<std::size_t>(d)]["query_embedding"];
        if (q.is_none()) continue;
        s.queries.append(q);
        s.owners.push_back(static_cast<std::size_t>(d));
    }
    if (s.owners.empty()) {
        say(py::str("WARN: No queries found for this task - nothing to do!"));
        // Returns a new empty dictionary, not `info`, so the ids and entries gathered so far are
        // not handed back.
        return py::dict();
    }
    py::dict emb_db = self.attr("emb_db");
    // Has to precede the width test, which reads the shape of the first partition.
    if (py::len(emb_db) == 0)
        zp::raise(PyExc_ValueError, "ERROR: the embedding database holds no partition: nothing to search");
    {
        py::tuple qshape = s.queries[0].attr("shape");
        py::object first_rows;
        for (auto [k, v] : emb_db) {
            first_rows = py::reinterpret_borrow<py::object>(v);
            break;
        }
        py::tuple dshape = first_rows.attr("shape");
        // Compares the last dimension of the first query with that of the first partition; other
        // queries and partitions are not looked at here.
        py::object qc = qshape[py::len(qshape) - 1], dc = dshape[py::len(dshape) - 1];
        if (!zp::py_eq(qc, dc))
            zp::raise(PyExc_RuntimeError, format("ERROR: Query vs. DB encoding dimensions (%d vs. %d) differ! (wrong "
                                                 "cache?)",
                                                 py::make_tuple(qc, dc)));
    }
    if (verbose) say(py::str("INFO: Searching"));
    s.window_len = window_len;
    s.wl = py::float_(window_len).cast<double>();
    s.ts = py::float_(ts).cast<double>();
    s.te = py::float_(te).cast<double>();
    s.subsample = subsample;
    s.progress = true;
    s.unknown_routine = "ERROR: Unknown mmd_distance_routine";
    auto lists = scan(s);
    // Runs over ignored drops too, whose lists are empty, so each entry has "scores" from here on.
    for (std::int64_t d = 0; d < total; ++d)
        entries[static_cast<std::size_t>(d)]["scores"] = ranked(lists, static_cast<std::size_t>(d));
    if (verbose) say(py::str("INFO: Done."));
    return info;
}

// Ranks windows for a single query, with at most one alert left out. Every return is a pair of
// list and info, and the list is empty when no search was made.
py::tuple search(py::object self, py::object time_of_interest, py::object window_len, py::object which_alert_to_drop,
                 std::int64_t topk, py::object subsample_search, py::object adapt_window_len,
                 py::object alert_hit_list) {
    const std::int64_t subsample = subsample_of(subsample_search);
    self.attr("has_shown_warn") = false;
    py::dict info;
    const bool verbose = verbose_of(self);
    const bool adapting = zp::py_truth(adapt_window_len);
    py::object times = self.attr("sorted_query_alert_times");
    auto [tsi_o, tei_o] = zp::unpack_pair(kFindWindow(self, times, time_of_interest, window_len,
                                                      adapting ? py::object(py::none()) : py::object(self.attr("win_len_tol"))));
    if (tsi_o.is_none()) return py::make_tuple(py::list(), info);
    const auto tsi = tsi_o.cast<std::int64_t>(), tei = tei_o.cast<std::int64_t>();
    const bool dropping = !which_alert_to_drop.is_none();
    // Three alerts are needed, or four when one is to be dropped, so at least three go to the
    // encoder either way.
    if ((!dropping && tei - tsi < 2) || (dropping && tei - tsi < 3)) {
        say(format("WARN: Insufficient number of alerts found within the requested window (%d)",
                   py::make_tuple(tei - tsi)));
        return py::make_tuple(py::list(), info);
    }
    py::object ts = times[py::int_(tsi)], te = times[py::int_(tei)];
    if (adapting) window_len = adapt(self, ts, te);
    if (verbose && subsample != 1)
        say(format("WARN: running search with subsampling factor %d", py::make_tuple(subsample)));
    py::object pool = self.attr("alerts_for_query");
    py::list ids = window_ids(pool, tsi, tei);
    info["all_window_alerts"] = ids;
    if (!hits_ok(self, ids, alert_hit_list)) return py::make_tuple(py::list(), info);
    py::list positions;
    for (std::int64_t i = tsi; i <= tei; ++i) positions.append(i);
    if (!dropping) {
        info["dropped_alert"] = py::none();
    } else {
        // The alert to drop is counted from the window's start: with positions 10 to 14, a value
        // of 2 removes 12 and leaves 10, 11, 13, 14.
        py::object index = zp::py_add(py::int_(tsi), which_alert_to_drop);
        if (verbose)
            say(format("INFO: removing alert %d (index %d) from query", py::make_tuple(which_alert_to_drop, index)));
        // list.remove raises ValueError when the position is not in the window, as for 5 or -1 in
        // a window of five alerts.
        positions.attr("remove")(index);
        info["dropped_alert"] = pool[index][py::str("id")];
    }
    py::list query_alerts;
    for (py::handle i : positions) query_alerts.append(pool[i]);
    py::object r = self.attr("_encoding_func")(query_alerts);
    // Takes the first item of the encoder's result and reads no further. An exception from the
    // encoder is not caught here, unlike in search_drop_each.
    py::object query = py::iter(r).attr("__next__")();
    if (verbose) say(format("INFO: Query created with size %s", py::make_tuple(py::str(query.attr("shape")))));
    if (py::len(query) < 2) {
        say(py::str("ERROR: Query window size insufficient (< 2 vectors). No search performed."));
        return py::make_tuple(py::list(), info);
    }
    if (verbose) say(py::str("INFO: Searching"));
    Scan s;
    s.self = self;
    s.lists = 1;
    s.queries.append(query);
    // One query and one result list, so its owner is 0. `progress` stays false, and no percentages
    // are printed.
    s.owners.push_back(0);
    s.window_len = window_len;
    s.wl = py::float_(window_len).cast<double>();
    s.ts = py::float_(ts).cast<double>();
    s.te = py::float_(te).cast<double>();
    s.subsample = subsample;
    s.unknown_routine = "ERROR: unknown mmd routine";
    // With no partitions in the database the scan finds nothing and the ranking is an empty list.
    auto lists = scan(s);
    py::list result = ranked(lists, 0, topk);
    if (verbose) say(py::str("INFO: Done."));
    return py::make_tuple(result, info);
}

}  // namespace

// The Python defaults stand in the signature texts, as the C++ functions declare none; the
// parameters are listed in the same order in both.
void define_search(zp::ClassBuilder &c) {
    c.def("search",
          "(self, time_of_interest, window_len, which_alert_to_drop, topk=0, subsample_search=1, "
          "adapt_window_len=True, alert_hit_list=None)",
          search,
          "Ranks the database windows against the query window ending at `time_of_interest` (without the "
          "alert at `which_alert_to_drop` when given): (list of (distance, partition, start time, end time) "
          "sorted by distance, info).");
    c.def("search_drop_each",
          "(self, time_of_interest, window_len, subsample_search=1, adapt_window_len=True, alert_hit_list=None)",
          search_drop_each,
          "Ranks the database windows against one query per alert left out of the query window ending at "
          "`time_of_interest`: a dictionary with \"all_window_alerts\" and one \"dropped_alert_%d\" entry per "
          "alert (\"id\", \"query_embedding\", \"query_info\", \"query_timeids\", \"scores\").");
}

}  // namespace esr
