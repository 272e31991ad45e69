// Report figures of the sparse Hawkes estimator: the likely triggers of one event instance,
// a three-figure model summary, the event stream as strips of point marks, and the short
// rounded time labels of the trigger chart (src/zentra/hawkes/time_labels).
//
// Nothing is imported when the module loads: every figure function loads pyplot (and
// seaborn, pandas, TSError where it needs them) on each call; a missing plotting library
// prints its install hint and the call goes on until it needs that library.  The figures
// are only drawn: never shown, saved or closed, except that a figure made by a call that
// then fails is closed before the error propagates (a failing call returns nothing, so no
// one else could close it).  show_causal_triggers_of and show_model apply seaborn's default
// theme at every call, for the whole process.
#include <cmath>
#include <stdexcept>

#include "zentra/hawkes/time_labels.hpp"
#include "zentra/py/compare.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zh = zentra::hawkes;

namespace {

// The three fields take the error text, the advice and the command, so a missing seaborn prints
// "No module named 'seaborn'. Install by running:" and, on the next line, "pip install seaborn".
const char *const kHintFormat = "{}. {}:\n{}";

// e.value() is the exception object itself, so only its message is printed and no traceback. The
// error counts as handled afterwards; the loaders go on to return None.
void print_hint(py::error_already_set &e, const char *command) {
    py::print(py::str(kHintFormat).attr("format")(py::str(e.value()), "Install by running", command));
}

// pyplot, or None after printing the hint when it cannot be imported.
py::object load_pyplot() {
    try {
        return zentra::py::import_module("matplotlib.pyplot");
    } catch (py::error_already_set &e) {
        // Only an error that module_missing accepts becomes a hint. Any other failure while
        // importing travels on to the caller, so a broken installation is not reported as an
        // absent one.
        if (!zp::module_missing(e)) throw;
        print_hint(e, "pip install matplotlib");
        return py::none();
    }
}

// seaborn with its default theme applied, or None after printing the hint.
py::object load_seaborn_with_theme() {
    try {
        py::object sns = zentra::py::import_module("seaborn");
        // This changes the process-wide plot settings, so it has to run before the figures are
        // made to affect them. It sits inside the try, and an error raised here passes through the
        // same filter as the import.
        sns.attr("set")();
        return sns;
    } catch (py::error_already_set &e) {
        if (!zp::module_missing(e)) throw;
        print_hint(e, "pip install seaborn");
        return py::none();
    }
}

// Looked up when a figure function runs, not at module load. The result is the exception class,
// which the callers hand to raise_instance together with a tuple of constructor arguments.
py::object ts_error() { return zp::import_attr("zentra_ts_libs.deps.morva.exceptions", "TSError"); }


// Turns the None of a loader into an ImportError at the point where the library is really needed.
// Callers place it after their argument checks, so bad arguments are reported first even when the
// library is absent.
py::object require(py::object lib, const char *what) {
    if (lib.is_none())
        zp::raise(PyExc_ImportError, std::string(what) + " could not be imported, so the figure cannot be drawn");
    return lib;
}

// Figures made by one call: closed when the call fails (pyplot's figure numbers that were not
// open when the guard was made), kept when it returns.  pyplot's subplots registers its figure
// before it checks the layout, so even a refused layout leaves a figure behind without this.
class FigureGuard {
public:
    // The snapshot must be taken before the first subplots call, or the new figure would count as
    // already open and survive a failure. With None for plt, before_ stays unset and the
    // destructor returns before touching it.
    explicit FigureGuard(py::object plt) : plt_(std::move(plt)) {
        if (!plt_.is_none()) before_ = plt_.attr("get_fignums")();
    }
    // Call it once nothing that can fail is left to draw; every exit before that closes the new
    // figures.
    void keep() { kept_ = true; }
    ~FigureGuard() {
        if (kept_ || plt_.is_none()) return;
        // an error is propagating: close what this call made, keeping the error in flight
        PyObject *type, *value, *tb;
        // Fetch clears any pending Python error so that the calls below start clean, and hands
        // over its three references. PyErr_Restore takes them back; if all three are null, it just
        // leaves the indicator clear.
        PyErr_Fetch(&type, &value, &tb);
        try {
            // Figures are told apart by number: with 1 and 3 open before and 1, 3 and 4 open now,
            // only 4 is closed. The caller's own figures stay untouched.
            py::object now = plt_.attr("get_fignums")();
            for (py::handle num : now)
                if (!zp::contains(before_, num)) plt_.attr("close")(num);
        } catch (py::error_already_set &e) {
            // A destructor that throws during unwinding ends the process, so a Python error from
            // the cleanup must stop here instead of replacing the one in flight.
            zp::keep_interrupt(e);
        }
        PyErr_Restore(type, value, tb);
    }

private:
    py::object plt_;
    // Figure numbers open at construction; set only when plt_ is not None.
    py::object before_;
    bool kept_ = false;
};

// a == b as Python evaluates it (element by element for arrays)
py::object elementwise_eq(py::handle a, py::handle b) { return zp::py_compare_object(a, b, Py_EQ); }

// Converts as Python's float() does, so integers and numpy scalars are accepted. Finiteness is not
// tested here: a nan comes out as nan, and refusing it is left to the label functions that receive
// the result.
double finite_arg(py::handle v) { return py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>(); }

// The number is converted before the unit is looked at, so when both are wrong the error about the
// number wins. The type test on the unit comes before the cast, which lets the message show the
// offending value.
std::string time_label(py::handle dt, py::handle unit) {
    const double x = finite_arg(dt);
    if (!py::isinstance<py::str>(unit))
        zp::raise(PyExc_ValueError, "the time unit must be a text ('', 'ns', 'us', 'ms', 's', 'm', 'h' or 'D'), got " +
                                        py::repr(unit).cast<std::string>());
    try {
        return zh::rounded_time_label(x, unit.cast<std::string>());
    } catch (const std::invalid_argument &e) {
        zp::raise(PyExc_ValueError, e.what());
    }
}

py::object rounded_time_label(py::object dt_i, py::object time_unit) { return py::str(time_label(dt_i, time_unit)); }

py::object rounded_time_label_second(py::object dt_i) {
    try {
        const zh::SecondsLabel s = zh::rounded_time_label_second(finite_arg(dt_i));
        // PyLong_FromDouble returns a new reference, hence the steal. It drops any fraction, which
        // costs nothing here because the value has already been rounded to a whole number.
        return py::make_tuple(py::reinterpret_steal<py::object>(PyLong_FromDouble(s.value)), s.unit);
    } catch (const std::invalid_argument &e) {
        zp::raise(PyExc_ValueError, e.what());
    }
}

// All checks and all index arithmetic come before the figure is made, so a refused argument never
// creates one. Timestamps and event_types must be numpy-like arrays, because they are indexed with
// an integer array further down.
py::object show_causal_triggers_of(zp::Args &a) {
    py::object n = a["n"], qself = a["qself"], qhist = a["qhist"], timestamps = a["timestamps"],
               event_types = a["event_types"], time_unit = a["time_unit"], time_format = a["time_format"],
               num_bars = a["num_bars"];
    py::object np = zentra::py::import_module("numpy");
    py::object pd = zentra::py::import_module("pandas");
    py::object plt = load_pyplot();
    // The returned module is ignored because only the theme matters here: the bars are drawn by
    // pyplot alone, and a missing seaborn costs no more than the hint.
    load_seaborn_with_theme();
    py::object TSError = ts_error();
    py::object builtins = zp::lib::builtins();

    const py::ssize_t n_events = py::len(timestamps);
    py::object shape = qhist.attr("shape");
    py::object Nh = shape[py::int_(1)];
    // A row of qhist offers Nh history bars and the self bar adds one. With Nh=3 and num_bars=25,
    // the message names Nh=3 and num_bars becomes 4.
    if (zp::py_gt(num_bars, zp::py_add(Nh, py::int_(1)))) {
        py::print(py::str("num_bars has been adjusted to Nh={}").attr("format")(Nh));
        num_bars = zp::py_add(Nh, py::int_(1));
    }
    // Instances are numbered 0 to N, with N = n_events - 1. Ten timestamps therefore allow n from
    // 1 to 9: instance 0 has no history, and a negative n would otherwise index silently from the
    // end.
    if (zp::py_le(n, py::int_(0)) || zp::py_gt(n, py::int_(n_events - 1)))
        zp::raise_instance(TSError, py::make_tuple(py::str("n={} is invalid. Must be in [1,N].").attr("format")(n).cast<std::string>()));
    // qself and the rows of qhist are indexed by the same n as timestamps, so all three need the
    // same length.
    if (static_cast<py::ssize_t>(py::len(qself)) != n_events || !zp::py_eq(shape[py::int_(0)], py::int_(n_events)))
        zp::raise_instance(TSError, py::make_tuple("qself or qhist size inconsistent with timestamps"));

    // the time of instance n
    py::object time_text;
    // An empty unit means that timestamps are plain numbers, shown with one decimal (12.34 becomes
    // "12.3"). Any other unit makes them offsets that pandas turns into dates.
    if (py::isinstance<py::str>(time_unit) && time_unit.cast<std::string>().empty()) {
        time_text = py::str("{:.1f}").attr("format")(timestamps[n]);
    } else {
        try {
            py::object when = pd.attr("to_datetime")(timestamps[n], py::arg("unit") = time_unit);
            time_text = when.attr("strftime")(time_format);
        } catch (py::error_already_set &e) {
            // Only a TypeError is rewritten as TSError; other errors, such as a ValueError from
            // pandas, reach the caller unchanged.
            if (!e.matches(PyExc_TypeError)) throw;
            zp::raise_instance(TSError, py::make_tuple(py::str("{}: invalid time_unit").attr("format")(time_unit).cast<std::string>()));
        }
    }

    // the candidates: the history instances oldest first, then n itself with qself[n]
    const std::int64_t ni = py::int_(n).cast<std::int64_t>();
    const std::int64_t nh = py::int_(Nh).cast<std::int64_t>();
    // Instance n has at most n predecessors. With n=5 and Nh=3, m=3 and first=2, so history is [2,
    // 3, 4, 5]; with n=2 and Nh=3, m=2 and first=0, so history is [0, 1, 2].
    const std::int64_t m = std::min(ni, nh);
    const std::int64_t first = std::max<std::int64_t>(0, ni - nh);
    py::object history = np.attr("arange")(first, ni + 1);
    // The first m columns of row n are read, in the same oldest-first order as history, and
    // qself[n] goes last. Entry i of probs must belong to entry i of history, so both hold m + 1
    // values.
    py::object probs = np.attr("append")(qhist[py::make_tuple(n, py::slice(0, m, 1))], qself[n]);
    const std::int64_t bars_cap = py::int_(num_bars).cast<std::int64_t>();
    // Bars are dropped from the old end, so the self bar is kept. With m=3 and a cap of 2, cut is
    // 2: of [2, 3, 4, 5] the instances 4 and 5 remain, and k is 2.
    const std::int64_t cut = std::max<std::int64_t>(0, (m + 1) - bars_cap);
    py::object idx_to_plot = history[py::slice(cut, m + 1, 1)];
    py::object q_to_plot = probs[py::slice(cut, m + 1, 1)];
    const std::int64_t k = m + 1 - std::min(cut, m + 1);
    // Elapsed time from each plotted instance to n, in the units of timestamps. The last entry
    // belongs to n itself and is 0.
    py::object delta = zp::py_sub(timestamps[n], timestamps[idx_to_plot]);

    py::list xticklabel;
    py::object picked = event_types[idx_to_plot];
    for (py::handle label : picked) {
        // The short form keeps the text after the last split symbol: "host-disk-full" with '-'
        // becomes "full". It needs labels with a split method, while the long form takes labels of
        // any type.
        if (zp::py_truth(a["short_event_type"]))
            xticklabel.append(label.attr("split")(a["split_symbol"])[py::int_(-1)]);
        else
            xticklabel.append(label);
    }

    // require runs before the guard is built, so a missing pyplot raises ImportError with nothing
    // to clean up. From here on any error closes the new figure.
    FigureGuard guard(require(plt, "matplotlib.pyplot"));
    py::object made = plt.attr("subplots")(1, 1, py::arg("figsize") = py::make_tuple(a["figsize_x"], a["figsize_y"]));
    py::object fig = made[py::int_(0)], ax = made[py::int_(1)];

    py::object title = py::str("n={} (type:{}) t[n]={}").attr("format")(n, event_types[n], time_text);
    ax.attr("set_title")(title, py::arg("fontsize") = a["fontsize_label"]);
    // The factor leaves headroom for the time labels: a highest bar of 0.4 with a scale of 1.15
    // gives an upper limit of 0.46.
    ax.attr("set_ylim")(0, zp::py_mul(np.attr("max")(q_to_plot), a["ylim_scale"]));
    py::list colours;
    for (std::int64_t i = 0; i < k; ++i) colours.append(i + 1 == k ? "red" : "black");
    py::object positions = builtins.attr("range")(k);
    py::object bars = ax.attr("bar")(positions, q_to_plot, py::arg("color") = colours);
    // Tick positions must be fixed before the labels are set, since the labels are matched to the
    // ticks one by one.
    ax.attr("set_xticks")(positions);
    ax.attr("set_xticklabels")(xticklabel, py::arg("fontsize") = a["fontsize_label"], py::arg("rotation") = 90);
    py::list ticks = ax.attr("get_xticklabels")();
    if (py::len(ticks) > 0) ticks[py::len(ticks) - 1].attr("set_color")("red");
    ax.attr("tick_params")(py::arg("axis") = "y", py::arg("labelsize") = a["fontsize_label"]);

    // time labels over the highest history bars
    py::list order = np.attr("argsort")(zp::py_mul(q_to_plot, py::int_(-1)), py::arg("kind") = "stable").attr("tolist")();
    // The cut is made before the self bar is skipped, so the self bar uses up a place when it
    // ranks among the highest: with 5 to annotate, 4 labels may appear.
    py::list cut_order = order[builtins.attr("slice")(py::none(), a["num_bars_annotated"])];
    for (py::handle pos : cut_order) {
        const std::int64_t i = pos.cast<std::int64_t>();
        if (i == k - 1) continue;
        // The comparison is strict, so a bar exactly at the threshold gets no label.
        if (!zp::py_gt(q_to_plot[py::int_(i)], a["threshold_probability"])) continue;
        const std::string text = time_label(delta[py::int_(i)], time_unit);
        py::object bar = bars[py::int_(i)];
        // Bars are centred on their positions, so left edge plus half the width gives the position
        // back: 1.6 + 0.8 / 2 = 2.0.
        py::object x = zp::py_add(bar.attr("get_x")(), zp::py_div(bar.attr("get_width")(), py::float_(2.0)));
        py::object y = bar.attr("get_height")();
        // The anchor xy is the middle of the bar's top in data coordinates, while xytext is an
        // offset in points, so the gap does not depend on the scale of the y axis. With va "top",
        // the margin is measured to the upper edge of the text.
        ax.attr("annotate")(text, py::arg("xy") = py::make_tuple(x, y),
                            py::arg("xytext") = py::make_tuple(0, a["margin_above_bar"]),
                            py::arg("textcoords") = "offset points", py::arg("ha") = "center",
                            py::arg("va") = "top", py::arg("fontsize") = a["fontsize_dt"]);
    }
    guard.keep();
    return py::make_tuple(fig, ax);
}

py::object show_model(py::object result, py::object note, py::object show_diagonal, py::object shorten_mode) {
    py::object plt = load_pyplot();
    py::object sns = load_seaborn_with_theme();
    py::object np = zentra::py::import_module("numpy");
    py::object pd = zentra::py::import_module("pandas");
    py::object TSError = ts_error();

    if (!zp::contains(result, py::str("event_list")) || !zp::contains(result, py::str("learned_params")))
        zp::raise_instance(TSError, py::make_tuple("event_list or learned_params not found"));
    // Python equality decides, so True and False pass as 1 and 0.
    if (!zp::py_eq(shorten_mode, py::int_(0)) && !zp::py_eq(shorten_mode, py::int_(1)))
        zp::raise_instance(TSError, py::make_tuple("shorten_mode must be 0 or 1, got " + py::repr(shorten_mode).cast<std::string>()));
    py::object event_list = result[py::str("event_list")];
    py::object learned = result[py::str("learned_params")];
    // Checked up front so that an incomplete result is refused before any figure exists.
    for (const char *key : {"mu", "beta", "loglik", "A"})
        if (!zp::contains(learned, py::str(key))) zp::raise_instance(TSError, py::make_tuple("mu/beta/loglik/A not found"));
    py::object mu = learned[py::str("mu")], beta = learned[py::str("beta")], loglik = learned[py::str("loglik")],
               A = learned[py::str("A")];

    py::object labels = event_list;
    if (zp::py_eq(shorten_mode, py::int_(1))) {
        py::list words;
        // Names go through str first, so numeric event types work too. Two types may shorten to
        // the same word ("a-full" and "b-full"); that does no harm, because the labels only name
        // positions and are never used for lookup.
        for (py::handle name : event_list) words.append(py::str(name).attr("split")("-")[py::int_(-1)]);
        labels = np.attr("array")(words);
    }

    require(plt, "matplotlib.pyplot");
    // One guard covers all three figures: a failure in the last one also closes the first two,
    // since the caller would receive none of them.
    FigureGuard guard(plt);
    py::dict out;

    // 1: the log-likelihood from iteration 11 on
    {
        py::object made = plt.attr("subplots")(1, 1, py::arg("tight_layout") = true);
        py::object fig = made[py::int_(0)], ax = made[py::int_(1)];
        py::object last = loglik[py::int_(-1)];
        // note is joined with Python's +, so it has to be a text; None raises a TypeError.
        ax.attr("set_title")(zp::py_add(py::str("log-likelihood (maximum={:.7g})").attr("format")(last), note));
        const py::ssize_t count = py::len(loglik);
        // Index 10 holds iteration 11. With 50 entries both xs and ys have 40 values, for
        // iterations 11 to 50; with 8 entries both are empty and the axes show no line. The two
        // bounds must change together, because plot refuses lists of different lengths.
        py::object xs = zp::lib::builtins().attr("range")(11, std::max<py::ssize_t>(11, count + 1));
        py::object ys = zp::lib::builtins().attr("list")(loglik)[py::slice(10, std::max<py::ssize_t>(10, count), 1)];
        ax.attr("plot")(zp::lib::builtins().attr("list")(xs), ys, py::arg("color") = "black");
        ax.attr("set_xlabel")("Number of MM iterations");
        py::dict entry;
        entry["fig"] = fig;
        entry["ax"] = ax;
        out["loglik"] = entry;
    }
    // 2: decays and base intensities, first event type on top
    {
        py::object made = plt.attr("subplots")(1, 2, py::arg("sharey") = true);
        py::object fig = made[py::int_(0)], axes = made[py::int_(1)];
        const char *titles[2] = {"beta", "mu"};
        py::object values[2] = {beta, mu};
        for (int s = 0; s < 2; ++s) {
            // asarray strips an index that the values may carry; pandas would otherwise align that
            // index with labels instead of pairing by position.
            py::object series = pd.attr("Series")(np.attr("asarray")(values[s]), py::arg("index") = labels);
            // barh puts position 0 at the bottom, so the order is reversed to bring the first
            // event type to the top. Values and labels come from the same reversed series and stay
            // paired.
            py::object reversed = series.attr("iloc")[zp::lib::builtins().attr("slice")(py::none(), py::none(), -1)];
            py::object ax = axes[py::int_(s)];
            py::object pos = np.attr("arange")(py::len(reversed));
            ax.attr("barh")(pos, reversed.attr("to_numpy")(), py::arg("color") = "black");
            ax.attr("set_yticks")(pos);
            ax.attr("set_yticklabels")(reversed.attr("index").attr("tolist")());
            ax.attr("set_title")(titles[s]);
        }
        py::dict entry;
        entry["fig"] = fig;
        entry["ax"] = axes;
        out["beta_mu"] = entry;
    }
    // 3: the impact matrix as a heat map, the diagonal zeroed unless asked for
    {
        py::object matrix = np.attr("asarray")(A);
        // The inner diag extracts the diagonal and the outer one builds a matrix from it: [[5, 1],
        // [2, 7]] becomes [[0, 1], [2, 0]]. The subtraction yields a new array, so the matrix
        // stored in the result keeps its diagonal.
        if (!zp::py_truth(show_diagonal)) matrix = zp::py_sub(matrix, np.attr("diag")(np.attr("diag")(matrix)));
        py::object table = pd.attr("DataFrame")(matrix, py::arg("index") = labels, py::arg("columns") = labels);
        py::object made =
            plt.attr("subplots")(1, 1, py::arg("figsize") = py::make_tuple(6, 5), py::arg("tight_layout") = true);
        py::object fig = made[py::int_(0)], ax = made[py::int_(1)];
        // Of the three figures only this one needs seaborn itself, so its absence becomes an error
        // here, after the other two were drawn.
        require(sns, "seaborn").attr("heatmap")(table, py::arg("cmap") = "hot", py::arg("square") = true,
                                                py::arg("ax") = ax);
        ax.attr("set_title")(zp::py_add(py::str("A "), note));
        py::dict entry;
        entry["fig"] = fig;
        entry["ax"] = ax;
        out["A"] = entry;
    }
    guard.keep();
    return out;
}

// Timestamps and event_types must be numpy-like arrays of equal length: comparing a plain list
// with one value gives a single False instead of a mask.
py::object show_multivariate_points(py::object timestamps, py::object event_types, py::object figsize,
                                    py::object alpha, py::object marker, py::object linewidths,
                                    py::object markersize) {
    py::object plt = load_pyplot();
    py::object np = zentra::py::import_module("numpy");
    py::object event_list = np.attr("unique")(event_types);
    const py::ssize_t count = py::len(event_list);
    // The guard comes before subplots because an empty stream gives count 0, a layout that
    // subplots refuses.
    FigureGuard guard(require(plt, "matplotlib.pyplot"));
    py::object made = plt.attr("subplots")(count, 1, py::arg("figsize") = figsize, py::arg("sharex") = true);
    py::object fig = made[py::int_(0)], axes = made[py::int_(1)];
    // subplots returns a bare axes object for a single strip; wrapping it lets the loop and the
    // caller index axes in the same way for any count.
    if (count == 1) {
        py::list one;
        one.append(axes);
        axes = one;
    }
    for (py::ssize_t k = 0; k < count; ++k) {
        py::object mask = elementwise_eq(event_types, event_list[py::int_(k)]);
        py::object times = timestamps[mask];
        // Every mark sits at height 0, since only its position in time carries information.
        py::object yy = np.attr("repeat")(0, py::len(times));
        py::object ax = axes[py::int_(k)];
        ax.attr("scatter")(times, yy, py::arg("marker") = marker, py::arg("linewidths") = linewidths,
                           py::arg("alpha") = alpha, py::arg("color") = "black", py::arg("s") = markersize);
        ax.attr("xaxis").attr("set_visible")(false);
        ax.attr("yaxis").attr("set_visible")(false);
        ax.attr("axis")("off");
    }
    fig.attr("tight_layout")();
    guard.keep();
    return py::make_tuple(event_list, plt, fig, axes);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Report figures and time labels of the sparse Hawkes causal estimator.";
    // The parameter names in this text are the keys the function reads from its Args, so a renamed
    // parameter has to change in both places.
    zp::def(m, "show_causal_triggers_of",
            "(n, qself, qhist, timestamps, event_types, time_unit='', time_format='%Y-%m-%d %H:%M:%S', "
            "num_bars=25, figsize_x=16, figsize_y=4, fontsize_label=18, num_bars_annotated=5, "
            "threshold_probability=0.01, margin_above_bar=15, fontsize_dt=16, ylim_scale=1.15, "
            "short_event_type=False, split_symbol='-')",
            show_causal_triggers_of,
            "A bar chart of the probabilities that instance n was triggered by each instance of its history "
            "(oldest first, at most num_bars bars with the self bar, num_bars lowered to Nh + 1 with a message) "
            "and, last and red, by itself; the most likely history bars above threshold_probability carry the "
            "rounded time from that instance to n. Returns (fig, ax). Raises TSError for n outside 1..N, sizes "
            "inconsistent with timestamps, or a time_unit the date-time conversion rejects by type. Applies "
            "seaborn's default theme process-wide.");
    zp::def(m, "rounded_time_label", "(dt_i, time_unit)", rounded_time_label,
            "A short label of the time difference dt_i given in time_unit ('', 'ns', 'us', 'ms', 's', 'm', 'h', "
            "'D'): a whole number rounded half to even and its unit (up to 'y' from hours and days). ValueError "
            "for another unit or a non-finite dt_i.");
    zp::def(m, "rounded_time_label_second", "(dt_i)", rounded_time_label_second,
            "(value, unit) of a difference in seconds: value rounded half to even in 's', 'm', 'h' or 'D', the "
            "unit chosen before rounding (a boundary goes to the larger unit). ValueError for a non-finite dt_i.");
    zp::def(m, "show_model", "(result, note='', show_diagonal=False, shorten_mode=0)", show_model,
            "Three figures of a fitted result: the log-likelihood from iteration 11 on, beta and mu as horizontal "
            "bars (first event type on top) and A as a heat map (the diagonal zeroed unless show_diagonal). "
            "Returns {'loglik': {'fig', 'ax'}, 'beta_mu': {...}, 'A': {...}}. Raises TSError for a result "
            "without its entries or a shorten_mode other than 0 and 1. Applies seaborn's default theme "
            "process-wide.");
    // The @0 in the signature refers to the first entry of Defaults, the tuple (12, 2), which is
    // used as the figure size.
    zp::def(m, "show_multivariate_points",
            "(timestamps, event_types, figsize=@0, alpha=0.5, marker='|', linewidths=1, markersize=100)",
            show_multivariate_points,
            "One strip of black point marks per distinct event type (ascending, top first), sharing one time "
            "axis. Returns (event_list, plt, fig, axes); axes is a one-element list for one type.",
            zp::Defaults{py::make_tuple(12, 2)});
}
