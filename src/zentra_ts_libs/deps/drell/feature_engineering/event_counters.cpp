// Event counters of a time-stamped table: the whole days since each event column's latest
// event, and the number of event rows directly before each event row of a run.  A row is an
// event of a column when its value is greater than zero, as the data frame compares.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "zentra/py/imports.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/params.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Holds the names this code looks up by string, such as G("pd") and G("np"). The module body binds
// it and registers those names, and transform relies on both having happened.
zp::Globals G;
// Pandas stores a missing time stamp as the smallest 64-bit integer. days_since uses the same
// value for "no event seen yet", so one comparison covers both.
constexpr std::int64_t kNaT = std::numeric_limits<std::int64_t>::min();
// One day in nanoseconds. days_since divides tick differences by it, so the ticks it is given must
// be nanoseconds as well.
constexpr std::int64_t kDayNs = 86'400'000'000'000LL;

// Only declares the constructor's parameters. transform reads them back from the object's
// attributes on each call, so an attribute changed after construction takes effect at the next
// transform.
struct Params {
    py::object time_column, event_columns, columns_to_be_ignored;
    template <class D>
    static void declare(D &d) {
        d.param("time_column", &Params::time_column, nullptr, "The time column (date-times or texts read as such).");
        d.param("event_columns", &Params::event_columns, nullptr,
                "The event columns; not to be given together with columns_to_be_ignored.");
        d.param("columns_to_be_ignored", &Params::columns_to_be_ignored, nullptr,
                "Columns that are not event columns (every other column is one); not to be given together with "
                "event_columns.");
    }
};

// C++ division drops the fraction towards zero, so one is subtracted when there is a remainder and
// the signs differ. For -12 hours over 24 hours the quotient is 0 and the result -1; for -24 hours
// the remainder is 0 and the result stays -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The event flags of a column: value > 0 as pandas compares (missing values are no events).
std::vector<char> event_flags(py::object column) {
    py::array_t<bool> flags = column.attr("__gt__")(0).attr("to_numpy")(py::arg("dtype") = "bool");
    return std::vector<char>(flags.data(), flags.data() + flags.size());
}

// Whole days since the latest event at or before each row (floored; -12 hours is -1); none
// before the first event or where the row has no time stamp.  int64 when every row has a
// count, float64 with NaN otherwise.
py::object days_since(const std::vector<char> &event, const std::vector<std::int64_t> &t) {
    const std::size_t n = t.size();
    // Counts are gathered as doubles because only a floating type can hold NaN. No precision is
    // lost: a 64-bit nanosecond difference spans at most about 106,752 days, which a double holds
    // exactly.
    std::vector<double> out(n);
    bool missing = false;
    std::int64_t last = kNaT;
    // Rows are taken in table order and never sorted, so "latest" means the nearest event row
    // above. In a table that is not in time order the count can be negative.
    for (std::size_t r = 0; r < n; ++r) {
        // Updated before the count is taken, so an event row itself reads 0. With an event on 1
        // January 00:00, rows at 2 January 12:00 and 3 January 00:00 read 1 and 2.
        if (event[r] && t[r] != kNaT) last = t[r];  // an event without a time does not restart the count
        if (t[r] == kNaT || last == kNaT) {
            out[r] = NAN;
            missing = true;
        } else {
            out[r] = static_cast<double>(floor_div(t[r] - last, kDayNs));
        }
    }
    // One missing count makes the whole column float64, and it stays so after transform fills the
    // gaps. An empty table has no missing count and gives an empty int64 column.
    if (missing) return py::array_t<double>(static_cast<py::ssize_t>(n), out.data());
    py::array_t<std::int64_t> ints(static_cast<py::ssize_t>(n));
    for (std::size_t r = 0; r < n; ++r) ints.mutable_data()[r] = static_cast<std::int64_t>(out[r]);
    return ints;
}

// The event rows directly before each event row of a run (0, 1, 2, ... along a run; 0 elsewhere).
py::object consecutive(const std::vector<char> &event) {
    py::array_t<std::int64_t> out(static_cast<py::ssize_t>(event.size()));
    std::int64_t count = 0;
    bool previous = false;
    for (std::size_t r = 0; r < event.size(); ++r) {
        // The flags 1, 1, 1, 0, 1 give 0, 1, 2, 0, 0: the first row of a run finds no event before
        // it and takes the other branch. Only row order matters here, not the time between rows.
        if (event[r] && previous) {
            ++count;
        } else {
            count = 0;
            // Needs no update in the branch above, where the current row and the previous one are
            // both events already.
            previous = event[r];
        }
        out.mutable_data()[r] = count;
    }
    return out;
}

// Selects the counter, the prefix of the new columns and the fill value inside the one transform
// that both classes share.
enum class Kind { Days, Consecutive };

py::object transform(py::object self, py::object X, Kind kind) {
    if (!zp::lib::is_data_frame(X)) zp::raise(PyExc_TypeError, "X should be of type : pandas.Dataframe");
    py::object time_column = self.attr("time_column");
    py::object stamps = G("pd").attr("to_datetime")(X[time_column]);
    py::object work = X.attr("copy")();
    // The index is replaced before any column is chosen or added, so the ticks and each new series
    // are built from the same converted times. Row order is unchanged.
    work.attr("index") = G("pd").attr("DatetimeIndex")(stamps, py::arg("name") = time_column);
    py::object events = self.attr("event_columns"), ignored = self.attr("columns_to_be_ignored");
    // The test is for None, not for emptiness: two empty lists still raise, and an empty
    // event_columns alone selects no event column.
    if (!events.is_none() && !ignored.is_none())
        zp::raise(PyExc_ValueError, "Please specify either event_columns or columns_to_be_ignored");
    py::list columns;
    if (!events.is_none()) {
        py::list chosen(events);  // a new list: the caller's is not changed
        if (!chosen.contains(time_column)) chosen.append(time_column);
        py::object selected = work[chosen];  // held: the loop reads its columns
        for (py::handle c : selected.attr("columns")) columns.append(c);
    } else if (!ignored.is_none()) {
        // every other column, in the table's order
        py::object skip = zentra::py::import_module("builtins").attr("set")(ignored);
        // Labels in the ignored set that the table does not have make no difference, since the
        // loop walks the table's own columns.
        for (py::handle c : work.attr("columns"))
            if (!skip.contains(c)) columns.append(c);
    } else {
        for (py::handle c : work.attr("columns")) columns.append(c);
    }
    // The time column may have come in through any of the selections above. It stays in the table
    // but gets no counter; the test comes first because a list's remove raises when the item is
    // absent.
    if (columns.contains(time_column)) columns.attr("remove")(time_column);

    std::vector<std::int64_t> ticks;
    if (kind == Kind::Days) {
        // The copy below reads the raw buffer from its first to its last element, which is right
        // only for a contiguous int64 array. Consecutive counts use no times, so they skip this
        // step.
        py::array_t<std::int64_t> v = G("np").attr("ascontiguousarray")(
            G("np").attr("asarray")(work.attr("index").attr("asi8"), "int64"));
        ticks.assign(v.data(), v.data() + v.size());
    }
    const std::string prefix = kind == Kind::Days ? "last_" : "consecutive_";
    for (py::handle c : columns) {
        // The prefix can only be joined to a text label. A column labelled 5 raises the TypeError
        // Python gives for "last_" + 5.
        if (!py::isinstance<py::str>(c))
            zp::raise(PyExc_TypeError, "can only concatenate str (not \"" +
                                           py::str(py::type::of(c).attr("__name__")).cast<std::string>() + "\") to str");
        const std::vector<char> flags = event_flags(work[c]);
        py::object values = kind == Kind::Days ? days_since(flags, ticks) : consecutive(flags);
        // The series carries the table's own index, so values go in row by row even when time
        // stamps repeat. The loop runs over a list fixed beforehand, so the columns added here get
        // no counters of their own.
        work[py::str(prefix + c.cast<std::string>())] =
            G("pd").attr("Series")(values, py::arg("index") = work.attr("index"));
    }
    // Must come after the counting: a gap filled with 2147483647 earlier would be greater than
    // zero and pass for an event. consecutive produces no missing values, so for that kind only
    // gaps of the input are filled.
    return work.attr("fillna")(kind == Kind::Days ? 2147483647 : 0);
}

// Returning the object itself is what lets the fit_transform inherited from TransformerMixin go
// straight on to transform.
py::object fit(py::object self, py::object, py::object, py::kwargs) { return self; }

void define(py::module_ &m, const char *name, Kind kind, const char *doc, const char *transform_doc) {
    py::object base = zp::lib::sklearn_base();
    zp::ClassBuilder c(m, name, {base.attr("BaseEstimator"), base.attr("TransformerMixin")}, doc);
    c.init<Params>();
    c.def("fit", "(self, X, y=None, **kwargs)", fit, "Checks and stores nothing; returns the estimator.");
    // The kind is captured by value, so each class keeps its own after define has returned.
    c.def(
        "transform", "(self, X, **kwargs)",
        [kind](py::object self, py::object X, py::kwargs) { return transform(self, X, kind); }, transform_doc);
    c.finish();
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Days since the last event and counts of consecutive events of event columns of a time-stamped table.";
    G.bind(m);
    zp::lazy_globals(m, {{"np", "numpy"}, {"pd", "pandas"}});
    m.attr("LOGGER") = zentra::py::import_module("logging").attr("getLogger")(m.attr("__name__"));
    define(m, "DaysSinceLastEvent", Kind::Days,
           "Adds last_<column> per event column: the whole days (floored) since the column's latest event (a value "
           "greater than zero) at or before the row, in row order. Parameters: time_column, the time column; "
           "event_columns, the event columns; columns_to_be_ignored, the columns that are not event columns (every "
           "other column but the time column is one, in table order). event_columns and columns_to_be_ignored "
           "should not be provided at the same time (ValueError).",
           "A copy of X indexed by the converted time column (named after it), every column kept, the day-count "
           "columns appended (an existing one overwritten in place); then every missing value of the whole table, "
           "input columns included, becomes 2147483647 (so rows before a column's first event read 2147483647).");
    define(m, "ConsecutiveEventCount", Kind::Consecutive,
           "Adds consecutive_<column> per event column: along a run of event rows (values greater than zero) 0, 1, "
           "2, ...; 0 on every other row. Parameters: time_column, the time column; event_columns, the event "
           "columns; columns_to_be_ignored, the columns that are not event columns (every other column but the time "
           "column is one, in table order). event_columns and columns_to_be_ignored should not be provided at the "
           "same time (ValueError).",
           "A copy of X indexed by the converted time column (named after it), every column kept, the count columns "
           "appended (an existing one overwritten in place); then every missing value of the whole table, input "
           "columns included, becomes 0.");
}
