// Active labelling for a binary classifier whose positive class is rare: a label oracle,
// an uncertainty query strategy and the imbalanced active learner that drives them.  The
// draws use Python's process-wide `random` generator, which nothing here seeds: callers
// seed it for repeatable labelling.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "zentra/py/array.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Gives the free functions below access to this module's names (np, PCA, KDTree, random); it is
// bound first in the module body.
zp::Globals G;

// Uses shape[0], so it needs an object with a shape, such as an array or a data frame; a plain
// list fails with AttributeError.
py::ssize_t rows_of(py::handle a) { return py::tuple(a.attr("shape"))[0].cast<py::ssize_t>(); }

// Returns a new array on each call, so the masks built from it can be written to independently.
py::object false_mask(py::ssize_t n) { return G("np").attr("zeros")(n, py::arg("dtype") = G("np").attr("bool_")); }

// ---- oracle and strategy ---------------------------------------------------------------

void oracle_init(py::object self, py::object Xtrain, py::object yvals) {
    // Compared before anything is stored, since the row positions used later must mean the same
    // row in both tables.
    if (rows_of(Xtrain) != rows_of(yvals)) zp::raise(PyExc_ValueError, "Xtrain.shape[0] is not equal to yvals.shape[0].");
    self.attr("Xtrain") = Xtrain;
    self.attr("train_labels") = yvals;
}

// The first int(1.2 * step) positions by |p1 - 0.5| ascending that `avoid` leaves free.
std::vector<py::ssize_t> uncertain_candidates(const zp::f64_array &p1, const std::vector<bool> &avoid, double step) {
    // avoid must have one entry per probability, because it is indexed by row position.
    const auto n = static_cast<std::size_t>(p1.size());
    std::vector<py::ssize_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    const double *p = p1.data();
    // Rows nearest to 0.5 come first: 0.45 (distance 0.05) precedes 0.9 (distance 0.4). std::sort
    // is not stable, so the order of rows at equal distance is unspecified.
    std::sort(order.begin(), order.end(),
              [p](py::ssize_t a, py::ssize_t b) { return std::fabs(p[a] - 0.5) < std::fabs(p[b] - 0.5); });
    // The surplus over step is what leaves room for a random choice: a step of 50 keeps 60
    // candidates. A step of 4 gives 4.8 and keeps 4, so the later draw then takes the whole pool.
    const auto keep = static_cast<long long>(1.2 * step);  // a double, truncated toward zero
    std::vector<py::ssize_t> out;
    for (py::ssize_t i : order) {
        // When fewer rows are free than keep, the loop runs out of rows and returns a shorter
        // list.
        if (static_cast<long long>(out.size()) >= keep) break;
        if (!avoid[static_cast<std::size_t>(i)]) out.push_back(i);
    }
    return out;
}

py::object get_new_labels(py::object self, py::object estimator, py::object Xtrain, py::object labeled_ix,
                          py::object n_new_labels, py::object ignore_indices) {
    // Narrows the table to the most uncertain free rows, draws step of them at random, and asks
    // the oracle for their labels. The learner's query_labels expects exactly this pair of rows
    // and labels.
    py::object np = G("np");
    py::object step = n_new_labels.is_none() ? py::object(self.attr("default_step_size")) : n_new_labels;
    if (ignore_indices.is_none()) ignore_indices = false_mask(rows_of(Xtrain));
    // logical_or makes a new mask, so the learner's queried_ix, which arrives as labeled_ix, is
    // not modified.
    py::object avoid_mask = np.attr("logical_or")(ignore_indices, labeled_ix);
    py::object probs = estimator.attr("predict_proba")(Xtrain);
    // Column 1 holds the probability of the second class in the estimator's class order, so the
    // estimator must have been fitted on two classes.
    zp::f64_array p1 = zp::as_f64(probs[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 1)]);
    std::vector<bool> avoid;
    for (py::handle v : avoid_mask) avoid.push_back(zp::py_truth(v));
    const std::vector<py::ssize_t> candidates = uncertain_candidates(p1, avoid, step.cast<double>());
    py::list pool;
    for (py::ssize_t i : candidates) pool.append(i);
    // random.sample draws without replacement, so no row appears twice. It raises ValueError when
    // the pool is smaller than step, for example when 30 rows are free and 50 are requested.
    py::list chosen = G("random").attr("sample")(pool, step);
    // Calls query_oracle through self, so a subclass that overrides it also supplies the labels
    // here.
    return py::make_tuple(chosen, self.attr("query_oracle")(chosen));
}

// ---- the learner -------------------------------------------------------------------------

void learner_init(py::object self, py::object base_estimator, py::object Xtrain, py::object querier, py::object yinit,
                  py::tuple args, py::dict kwargs) {
    py::object np = G("np");
    self.attr("base_estimator") = base_estimator;
    self.attr("querier") = querier;
    self.attr("Xtrain") = Xtrain;
    const py::ssize_t n = rows_of(Xtrain);
    // A given yinit is kept as the same object, and later labelling writes into it. Its length
    // must match because rows are addressed by position in both tables.
    if (!yinit.is_none()) {
        if (n != rows_of(yinit)) zp::raise(PyExc_ValueError, "Xtrain.shape[0] is not equal to yinit.shape[0].");
        self.attr("ytrain") = yinit;
    } else {
        // -1 is the placeholder for a row without a label yet; update_model leaves such rows out
        // by selecting with queried_ix.
        self.attr("ytrain") = np.attr("full")(n, -1, py::arg("dtype") = np.attr("int64"));
    }
    self.attr("n_queried") = 0;
    // This mask marks the recorded rows. update_label_info sets it, query_labels passes it on as
    // the rows to avoid, and update_model uses it to pick the training rows.
    self.attr("queried_ix") = false_mask(n);
    self.attr("sampling_history") = py::list();
    self.attr("args") = args;
    self.attr("kwargs") = kwargs;
}

py::object update_label_info(py::object self, py::object new_label_ix, py::object yvals) {
    // The history keeps one entry per recorded batch, in order, with repeated rows left in.
    self.attr("sampling_history").attr("append")(new_label_ix);
    py::object queried = self.attr("queried_ix");
    queried[new_label_ix] = true;
    self.attr("ytrain")[new_label_ix] = yvals;
    // Counts the mask afresh instead of adding the batch size, so repeats are not counted twice: a
    // first batch of [3, 3, 7] gives 2.
    self.attr("n_queried") = G("np").attr("count_nonzero")(queried).cast<py::ssize_t>();
    return py::none();
}

// One definition serves both the registration on the Python class and the call from query_labels.
const zp::Method kUpdateLabelInfo{"_update_label_info", "(self, new_label_ix, yvals)", update_label_info,
                                  "Records a batch: history, mask, labels and the count of distinct recorded rows."};

py::object get_init_labels(py::object self, py::object) {
    // Draws rounds of rows, preferring sparse regions, labels them, and shuts out their
    // surroundings before the next round, until a positive turns up. The whole sample is then
    // recorded as a single batch.
    py::object np = G("np");
    py::object Xtrain = self.attr("Xtrain");
    const py::ssize_t n = rows_of(Xtrain);
    py::object querier = self.attr("querier");
    py::object query = querier.attr("query_oracle");  // no querier: the missing-attribute error, before any change
    py::object avoid = false_mask(n);
    // A fraction for n_components keeps as many components as are needed to explain 95% of the
    // variance. Densities and neighbour distances below are measured in this reduced space.
    py::object Xp = G("PCA")(py::arg("n_components") = 0.95).attr("fit_transform")(Xtrain);
    py::object kdt = G("KDTree")(Xp, py::arg("leaf_size") = 20);
    zp::f64_array density = zp::as_f64(kdt.attr("kernel_density")(Xp, py::arg("h") = 1));
    py::object ytrain = self.attr("ytrain");
    py::list labeled;
    std::vector<double> weights(static_cast<std::size_t>(n));
    // The inverse density favours rows in thinly populated regions, where a rare class may sit: a
    // density of 0.5 gives weight 2, a density of 4 gives 0.25.
    for (py::ssize_t i = 0; i < n; ++i) weights[static_cast<std::size_t>(i)] = 1.0 / density.data()[i];
    // Mirrors the NumPy mask avoid in C++ for the draws; the two must be updated together in the
    // loop, since avoid is what the caller receives.
    std::vector<bool> excluded(static_cast<std::size_t>(n), false);
    py::object random = G("random");
    // Sums the labels of the drawn rows, so it expects 0 for negative and 1 for positive. A row
    // drawn twice is added twice, which does not matter for the test against 1.
    auto positives = [&]() {
        double total = 0;
        for (py::handle i : labeled) total += py::object(ytrain[i]).cast<double>();
        return total;
    };
    while (positives() < 1) {
        // Rebuilt in each round, because choices needs rows and weights of equal length and the
        // exclusions have grown since.
        py::list free_rows, free_weights;
        for (py::ssize_t i = 0; i < n; ++i)
            if (!excluded[static_cast<std::size_t>(i)]) {
                free_rows.append(i);
                free_weights.append(weights[static_cast<std::size_t>(i)]);
            }
        // Ends the search when the table yields no positive label; choices could not draw from an
        // empty list anyway.
        if (zp::length(free_rows) == 0)
            zp::raise(PyExc_IndexError, "no positive label was found before every row was excluded from the draws");
        // random.choices draws with replacement, so the 20 positions may contain repeats, and it
        // also works when fewer than 20 rows are free.
        py::list rs = random.attr("choices")(free_rows, py::arg("weights") = free_weights, py::arg("k") = 20);
        // The labels go straight into ytrain because positives() reads them there at the next loop
        // test.
        ytrain[rs] = query(rs);
        for (py::handle i : rs) labeled.append(i);
        avoid[rs] = true;
        // Yields one index array per drawn row, holding the rows within distance 10 of it.
        // Excluding them sends the next round to another region.
        py::object nbrs = kdt.attr("query_radius")(Xp[rs], py::arg("r") = 10);
        for (py::handle nbr : nbrs) {
            avoid[nbr] = true;
            for (py::handle j : nbr) excluded[j.cast<std::size_t>()] = true;
        }
        // Drawn rows are excluded explicitly, so each round removes at least one free row and the
        // loop ends after n rounds at the latest.
        for (py::handle i : rs) excluded[i.cast<std::size_t>()] = true;
    }
    py::object labels = ytrain[labeled];
    // Recorded once after the loop, so the initial sample is a single history entry. Just the
    // drawn rows enter queried_ix; their neighbours appear in the returned mask alone.
    update_label_info(self, labeled, labels);
    return py::make_tuple(labeled, avoid);
}

py::object query_labels(py::object self, py::object n_new_labels) {
    // Passing queried_ix as the labelled rows keeps recorded rows from being chosen again. The
    // estimator has to be fitted by now, because the strategy calls predict_proba on it.
    py::object result = self.attr("querier").attr("get_new_labels")(self.attr("base_estimator"), self.attr("Xtrain"),
                                                                     self.attr("queried_ix"), n_new_labels);
    // Accepts any iterable result, as Python unpacking would. PySequence_Fast returns a new
    // reference, which is taken over here, or null with an exception set.
    py::object fast = py::reinterpret_steal<py::object>(PySequence_Fast(result.ptr(), "cannot unpack"));
    if (!fast) throw py::error_already_set();
    // Checked before anything is recorded, so a result of the wrong length leaves the learner's
    // state unchanged.
    if (PySequence_Fast_GET_SIZE(fast.ptr()) != 2)
        zp::raise(PyExc_ValueError, "the querier's result is not a pair (rows, labels)");
    // The items are borrowed from fast, so each wrapper takes a reference of its own.
    py::object rows = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(fast.ptr(), 0));
    py::object labels = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(fast.ptr(), 1));
    kUpdateLabelInfo(self, rows, labels);
    return py::make_tuple(rows, labels);
}

py::object update_model(py::object self, py::object, py::object) {
    // Training uses the recorded state and not the arguments, so a batch must have gone through
    // update_label_info first. Selecting by the mask gives each recorded row once, however often
    // it was drawn.
    py::object mask = self.attr("queried_ix");
    py::object estimator = self.attr("base_estimator");
    estimator.attr("fit")(self.attr("Xtrain")[mask], self.attr("ytrain")[mask]);
    // This is the learner's own estimator, not a copy, so the next query_labels works with the
    // refitted model.
    return estimator;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Active labelling for imbalanced binary classification.";
    // Needed before the functions run, since they fetch np, PCA, KDTree and random through G.
    G.bind(m);
    zp::lazy_globals(m, {{"np", "numpy"},
                         {"PCA", "sklearn.decomposition", "PCA"},
                         {"KDTree", "sklearn.neighbors", "KDTree"}});
    // This is the shared standard module, so a caller's random.seed() governs both the initial
    // draws and the strategy's sampling.
    m.attr("random") = zentra::py::import_module("random");

    zp::ClassBuilder oracle(m, "LabelOracle", {},
                            "The teacher: holds the true label of every training row (by reference) and hands out "
                            "the labels of the rows asked for.");
    oracle.def("__init__", "(self, Xtrain, yvals)", oracle_init, "Stores Xtrain and yvals (as train_labels).");
    oracle.def("get_labels", "(self, ixs)", [](py::object self, py::object ixs) { return self.attr("train_labels")[ixs]; },
               "train_labels indexed by ixs (positions, a row mask or one position).");
    oracle.finish();

    zp::ClassBuilder strategy(m, "LabelQueryStrategy", {},
                              "Chooses rows to label: the step's share of the most uncertain free rows (class-1 "
                              "probability nearest 0.5; int(1.2 * step) candidates) drawn with random.sample of "
                              "Python's process-wide generator, which this class never seeds.");
    strategy.def(
        "__init__", "(self, oracle, default_step_size=50)",
        [](py::object self, py::object oracle_obj, py::object step) {
            self.attr("default_step_size") = step;
            self.attr("oracle") = oracle_obj;
        },
        "Stores the oracle and the default number of rows per query.");
    strategy.def("query_oracle", "(self, ixs)",
                 [](py::object self, py::object ixs) { return self.attr("oracle").attr("get_labels")(ixs); },
                 "The oracle's labels of ixs.");
    strategy.def("get_new_labels",
                 "(self, estimator, Xtrain, labeled_ix, n_new_labels=None, ignore_indices=None)", get_new_labels,
                 "(chosen row positions, their labels) for the fitted classifier estimator; rows in labeled_ix or "
                 "ignore_indices (row masks) are never chosen.");
    strategy.finish();

    zp::ClassBuilder learner(
        m, "ImbActiveLearner", {},
        "Active learning of a binary classifier whose positive class is rare.  Holds the caller's objects by "
        "reference; ytrain is the caller's yinit array itself when given, written in place.  The initial draws "
        "use random.choices of Python's process-wide generator, never seeded here.  est_class_ratio of "
        "get_init_labels and both arguments of update_model are accepted and unused.");
    learner.def("__init__", "(self, base_estimator, Xtrain, querier=None, yinit=None, *args, **kwargs)", learner_init,
                "Stores the classifier, the querier and the table; ytrain is yinit or all -1.");
    learner.def("get_init_labels", "(self, est_class_ratio)", get_init_labels,
                "Draws, labels and records the initial sample until a positive label turns up: (drawn positions, "
                "exclusion mask).");
    learner.def("query_labels", "(self, n_new_labels)", query_labels,
                "The querier's next rows and their labels, recorded.");
    learner.def("update_model", "(self, new_train_ix, yvals)", update_model,
                "Refits the classifier on every recorded row and returns it.");
    // Registered from the shared definition above, so the name, signature and text are written in
    // one place.
    learner.def(kUpdateLabelInfo);
    learner.finish();
}
