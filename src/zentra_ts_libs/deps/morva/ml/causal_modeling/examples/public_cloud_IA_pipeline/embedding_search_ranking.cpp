// Search and ranking of alert windows in the embedding space of the incident example: the
// embedding database (partitions, PCA projection, cache file), the query alert pool, the
// window locator and the MMD distance.  The two searches are in search.cpp, the command
// line in command_line.cpp.
#include "embedding_search_ranking/embedding_search_ranking.hpp"

#include "zentra/domain/autoencoder_models.hpp"
#include "zentra/py/module_entry.hpp"
#include "zentra/py/replace_file.hpp"
#include "zentra/py/value_counts.hpp"

namespace esr {

// Calls such as G("np") and G("filter_alerts") read names that module_body places on the module,
// so G has to be bound there before a function using it runs.
zp::Globals G;
// Filled at the end of module_body, once the class is built, with the plain function behind the
// class's `_mmd_v2` static method.
zp::Persistent own_mmd_v2;

// Works like Python's assert in that a false condition raises only while assertions are enabled.
// The condition itself is evaluated either way, and with assertions off the code after a check
// runs even though the condition failed.
void check(bool ok) {
    if (!ok && zp::assertions_enabled()) zp::raise_assertion();
}

void say(const py::object &text) { zp::lib::builtins().attr("print")(text); }

// Python's % operator unpacks a tuple on its right side, so callers wrap even a single value in
// make_tuple; a bare tuple value would otherwise be spread over the placeholders.
py::str format(const char *fmt, const py::object &args) { return py::str(fmt).attr("__mod__")(args); }

namespace {

constexpr const char *kFull = "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline."
                              "embedding_search_ranking";

bool verbose_of(py::handle self) { return zp::py_truth(self.attr("verbose")); }

// a, b, c = value, with Python's unpacking errors.
std::array<py::object, 3> unpack3(py::handle value) {
    std::array<py::object, 3> out;
    std::size_t n = 0;
    for (py::handle item : py::iter(value)) {
        // The raise comes on the fourth item, before `n` could index past the three slots, so an
        // overlong or endless iterable is not read further.
        if (n == 3) zp::raise(PyExc_ValueError, "too many values to unpack (expected 3)");
        out[n++] = py::reinterpret_borrow<py::object>(item);
    }
    if (n < 3)
        zp::raise(PyExc_ValueError, "not enough values to unpack (expected 3, got " + std::to_string(n) + ")");
    return out;
}

// The record's time: record[timefield]["epoch_time"].
py::object epoch_time(py::handle record, py::handle timefield) { return record[timefield][py::str("epoch_time")]; }

// One "field:value" piece split at ":" into exactly two parts (Python's unpacking errors).
std::pair<py::str, py::str> split_piece(py::handle piece) {
    // "severity:high" gives ("severity", "high"). A value that contains a colon itself, as in
    // "time:10:30", has three parts and is rejected, and so is the empty piece that a trailing
    // comma leaves, which has one part.
    auto [a, b] = zp::unpack_pair(piece.attr("split")(":"));
    return {py::str(a), py::str(b)};
}

// ------------------------------------------------------------------ static operations

py::dict filter_argdict(py::object dict_to_filter, py::object func_with_kwargs) {
    if (!py::isinstance<py::dict>(dict_to_filter))
        zp::raise(PyExc_TypeError, "_filter_argdict(): dict_to_filter must be a dict, not " +
                                       std::string(py::str(py::type::handle_of(dict_to_filter).attr("__name__"))));
    py::object inspect = zentra::py::import_module("inspect");
    py::object kind = inspect.attr("Parameter").attr("POSITIONAL_OR_KEYWORD");
    py::dict d = dict_to_filter;
    py::dict out;
    // For a class, inspect.signature describes the constructor without `self`. With parameters (a,
    // b=1, *, c) and the entries {b: 2, c: 3, z: 4} the result is {b: 2}: keyword-only and unknown
    // names are dropped silently, and a missing `a` is left for the later call to report. The
    // input dict is not changed.
    for (py::handle p : py::iter(inspect.attr("signature")(func_with_kwargs).attr("parameters").attr("values")())) {
        py::object k = p.attr("kind");
        if (!k.is(kind) && !zp::py_eq(k, kind)) continue;
        py::object name = p.attr("name");
        if (d.contains(name)) out[name] = d[name];
    }
    return out;
}

py::object load_alerts(py::object fn, py::object verbose) {
    py::object f = zp::lib::builtins().attr("open")(fn, "rt");
    py::object result;
    try {
        result = zentra::py::import_module("json").attr("load")(f);
    } catch (...) {
        // The file is closed on the failing path too, and the bare throw then passes the original
        // parse error on to the caller.
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    if (zp::py_truth(verbose))
        say(py::str("INFO: Loaded {} alerts from {}").format(py::len(result), py::str(fn)));
    return result;
}

const zp::StaticMethod kFilterArgdict{"_filter_argdict", "(dict_to_filter, func_with_kwargs)", filter_argdict,
                                      "The entries of `dict_to_filter` named by the positional-or-keyword parameters of "
                                      "`func_with_kwargs` (a class: its constructor's), in parameter order."};
const zp::StaticMethod kLoadAlerts{"_load_alerts", "(fn, verbose=False)", load_alerts,
                                   "The parsed JSON alert file `fn`."};

py::object mmd_v2(py::object x, py::object y, py::object alphas) {
    py::object ndarray = G("np").attr("ndarray");
    check(py::isinstance<py::list>(x) && py::isinstance<py::list>(y));
    // Only the first array of each list is examined; the later ones reach rbf_mmd without a check
    // here.
    for (py::handle sets : {x, y}) {
        check(py::len(sets) > 0);
        py::object first = sets[py::int_(0)];
        check(py::isinstance(first, ndarray));
        check(py::len(first.attr("shape")) == 2);
    }
    py::object r = G("mmd").attr("rbf_mmd")(py::arg("X") = x, py::arg("Y") = y, py::arg("gammas") = alphas,
                                             py::arg("squared") = true, py::arg("n_jobs") = 40,
                                             py::arg("ret_X_diag") = false);
    // Axis 0 runs over the kernel parameters. With 2 alphas, 3 sets in `x` and 1 in `y`, a (2, 3,
    // 1) result becomes (3, 1), one distance per pair of sets.
    return r.attr("sum")(py::arg("axis") = 0);
}

// ------------------------------------------------------------------ encodings

// vectors -> pca.transform(vectors)[:, :pca_dim] when a projection is set.
py::object projected(py::handle self, py::object vectors) {
    py::object pca = self.attr("pca");
    if (pca.is_none()) return vectors;
    py::object t = pca.attr("transform")(vectors);
    // The model was fitted with all components, so the transform returns full-width rows and the
    // cut to `pca_dim` happens here. `pca` and `pca_dim` must therefore stay a matching pair:
    // changing `pca_dim` after the build gives queries a different width from the stored vectors.
    return t[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                            py::slice(py::none(), self.attr("pca_dim"), py::none()))];
}

py::object get_embeddings(py::object self, py::object query_alerts) {
    auto r = unpack3(self.attr("embsrv").attr("get_embeddings")(query_alerts));
    return py::make_tuple(projected(self, r[0]), r[1], r[2]);
}

// The one-hot and static modes return the server's triple; with a projection set (a
// database projected at its build, or loaded with one) their vectors are projected by the
// same model and cut, so queries and database share one space.
py::object get_oh_encodings(py::object self, py::object query_alerts) {
    py::object r = self.attr("embsrv").attr("get_oh_encodings")(query_alerts);
    // Without a projection the server's result is handed back as it is, with no unpacking and no
    // check that it has three items.
    if (self.attr("pca").is_none()) return r;
    auto t = unpack3(r);
    return py::make_tuple(projected(self, t[0]), t[1], t[2]);
}

py::object get_static_embeddings(py::object self, py::object query_alerts) {
    // `static_embsrv` is None unless a static configuration was given. The constructor refuses the
    // static mode without one, so the encoding function it selects has a server to call.
    py::object r = self.attr("static_embsrv").attr("get_embeddings")(query_alerts);
    if (self.attr("pca").is_none()) return r;
    auto t = unpack3(r);
    return py::make_tuple(projected(self, t[0]), t[1], t[2]);
}

// ------------------------------------------------------------------ query pool

void setup_query_constraints(py::object self, py::object query_constraints) {
    const bool verbose = verbose_of(self);
    if (verbose) say(py::str("INFO: Setting up query database:"));
    py::object master = self.attr("alerts_mastercopy");
    check(!master.is_none());
    // Starting from the master copy makes repeated calls independent: a second set of constraints
    // replaces the first instead of narrowing its result further.
    self.attr("alerts_for_query") = G("deepcopy")(master);
    if (!query_constraints.is_none()) {
        // The pairs are gathered in one dict and passed to a single filter call. A repeated field
        // keeps its last value, so "sev:1,sev:2" filters on sev 2 alone.
        py::dict constraints;
        for (py::handle piece : py::iter(query_constraints.attr("split")(","))) {
            auto [field, value] = split_piece(piece.attr("strip")());
            py::str f = field.attr("strip")(), v = value.attr("strip")();
            check(py::len(f) > 0);
            check(py::len(v) > 0);
            constraints[f] = v;
        }
        if (verbose) {
            say(format("INFO: User-supplied Query constraints: %s", py::make_tuple(query_constraints)));
            say(py::str("INFO: Now filtering alert pool for queries..."));
        }
        self.attr("alerts_for_query") = G("filter_alerts")(self.attr("alerts_for_query"), constraints,
                                                           py::arg("verbose") = self.attr("verbose"));
    }
    if (verbose) say(py::str("INFO: Sorting query alerts"));
    py::list pool(self.attr("alerts_for_query"));
    py::object timefield = self.attr("timefield");
    // The sort runs over the positions 0..n-1 with the times as keys, so the alert records
    // themselves, which are dicts and have no order, are not compared. Times [30, 10, 10] give the
    // order [1, 2, 0], and equal times keep their file order.
    py::list keys;
    for (py::handle rec : pool) keys.append(epoch_time(rec, timefield));
    // a stable sort on the times, with Python's comparisons
    py::list order = zp::lib::builtins().attr("sorted")(zentra::py::import_module("builtins").attr("range")(py::len(pool)),
                                                         py::arg("key") = keys.attr("__getitem__"));
    py::list sorted_pool, times;
    for (py::handle i : order) {
        sorted_pool.append(pool[i]);
        times.append(keys[i]);
    }
    // Entry i of `alerts_for_query` and entry i of `sorted_query_alert_times` describe the same
    // alert; code that changes one must change the other.
    self.attr("alerts_for_query") = sorted_pool;
    self.attr("sorted_query_alert_times") = G("np").attr("array")(times);
    // The check comes after both attributes are set, so when this raises the instance already
    // holds the empty pool.
    if (py::len(sorted_pool) == 0) zp::raise(PyExc_ValueError, "ERROR: no alerts left after filtering! Check constraints?");
}

// ------------------------------------------------------------------ database

py::object filter_stack_embed_alerts(py::object self, py::object staggered_filters, py::object alerts) {
    const bool verbose = verbose_of(self);
    py::dict result;
    py::list filters;
    py::dict emb_db, times_db, ids_db;
    // The three dicts are attached to the instance while still empty and filled in place below
    // under the same keys. If an encoder call fails midway, the instance is left with the
    // partitions finished so far.
    self.attr("emb_db") = emb_db;
    self.attr("db_time_array") = times_db;
    self.attr("db_alertid_array") = ids_db;
    if (!staggered_filters.is_none()) {
        for (py::handle piece : py::iter(staggered_filters.attr("split")(","))) {
            auto [field, value] = split_piece(piece.attr("strip")());
            check(py::len(field) > 0 && py::len(value) > 0);
            py::dict f;
            // Each pair gets a dict of its own, unlike in setup_query_constraints, where the pairs
            // share one. "sev:1,sev:2" therefore makes two partitions here.
            f[field] = value;
            filters.append(f);
        }
    }
    if (py::len(filters) == 0 && staggered_filters.is_none()) {
        py::dict all;
        all[py::str("__ALL__")] = py::none();
        filters.append(all);
    }
    if (verbose) {
        say(format("INFO: User-supplied staggered filters: %s", py::make_tuple(staggered_filters)));
        say(py::str("INFO: Now filtering alerts..."));
    }
    py::object np = G("np");
    for (py::handle fh : filters) {
        py::dict f = py::reinterpret_borrow<py::dict>(fh);
        // The partition key is the Python repr of the filter, such as "{'sev': '1'}", or
        // "{'__ALL__': None}" when no filters are given. The same pair given twice yields the same
        // key, and the second pass overwrites the first.
        py::str key = py::repr(f);
        py::object part;
        const bool all = py::str(py::list(f.attr("keys")())[0]).cast<std::string>() == "__ALL__";
        if (!all) {
            if (verbose) say(format("INFO: --> processing alerts with constraint %s", py::make_tuple(key)));
            // Each filter is applied to the full alert list, not to the result of the filter
            // before it, so partitions can overlap and one alert can be embedded several times.
            part = G("filter_alerts")(alerts, f, py::arg("verbose") = self.attr("verbose"));
        } else {
            if (verbose) say(py::str("INFO: --> processing all alerts"));
            part = alerts;
        }
        const auto size = py::len(part);
        // Five alerts are enough and four are not. A skipped partition gets no entry in any of the
        // dicts, so their keys stay in step.
        if (size > 4) {
            result[key] = part;
            if (verbose)
                say(format("INFO: -- --> Generating embeddings for this partition (size = %d)",
                           py::make_tuple(size)));
            // The encoder's triple is ordered vectors, alert ids, times, so the ids are item 1 and
            // the times item 2.
            auto r = unpack3(self.attr("_encoding_func")(part));
            emb_db[key] = r[0];
            // The cast to int64 drops fractions of a second: 12.9 is stored as 12.
            times_db[key] = np.attr("asarray")(r[2]).attr("astype")("int64");
            ids_db[key] = r[1];
        } else if (verbose) {
            say(py::str("WARN: -- --> Partition size too small SKIPPING..."));
        }
    }
    if (verbose) {
        std::size_t rows = 0;
        // Rows are summed per partition, so an alert that falls in two partitions counts twice in
        // this total.
        for (auto [k, v] : emb_db) rows += py::len(v);
        say(py::str("INFO: Processed {} partitions, {} total db vectors.").format(py::len(emb_db), rows));
    }
    return result;
}

void project_database(py::object self) {
    const bool verbose = verbose_of(self);
    py::dict emb_db = self.attr("emb_db");
    // Partitions that were all too small are an error only here, when a projection is wanted;
    // without `pca_dim` an empty database is accepted.
    if (py::len(emb_db) == 0)
        zp::raise(PyExc_ValueError, "ERROR: no partition was kept, so there is nothing to set up the PCA projection on");
    py::list arrays;
    for (auto [k, v] : emb_db) arrays.append(v);
    // The input width is read from the first partition; vstack below raises if another one has a
    // different number of columns.
    py::tuple shape = arrays[0].attr("shape");
    py::object d = shape[py::len(shape) - 1];
    py::object pca_dim = self.attr("pca_dim");
    if (verbose)
        say(format("INFO: setting up PCA projection %d --> %d", py::make_tuple(d, pca_dim)));
    // The target must be strictly smaller than the input: for 64 columns, 1 to 63 pass and 64
    // fails.
    check(zp::py_gt(pca_dim, py::int_(0)) && zp::py_lt(pca_dim, d));
    // All `d` components are fitted, and projected() keeps the leading ones, which scikit-learn
    // orders by falling variance. The library does not allow more components than samples, so the
    // kept partitions together need at least `d` rows.
    py::object pca = G("PCA")(py::arg("n_components") = d);
    self.attr("pca") = pca;
    pca.attr("fit")(G("np").attr("vstack")(arrays));
    // One model is fitted on all partitions together, so their projected vectors are comparable
    // with each other. Assigning to existing keys does not resize the dict, which keeps this
    // iteration valid.
    for (auto [k, v] : emb_db) emb_db[k] = projected(self, py::reinterpret_borrow<py::object>(v));
}

// Declared ahead because init_database calls it, while its definition stands further down with the
// other method objects.
extern const zp::Method<py::object(py::object, py::object, py::object)> kFilterStack;

void init_database(py::object self, py::object staggered_filters) {
    const bool verbose = verbose_of(self);
    if (verbose) say(py::str("INFO: Initializing embedding database"));
    // The encoding functions project whenever `pca` is set. Clearing it makes the build collect
    // raw vectors, on which project_database then fits; a model left from an earlier build would
    // project them once already.
    self.attr("pca") = py::none();
    py::object alerts = self.attr("alerts_for_db");
    check(py::isinstance<py::list>(alerts));
    check(py::len(alerts) > 1);
    py::object timefield = self.attr("timefield");
    // Only the first alert is tested for the time field; a later record without it is not noticed
    // by these checks.
    py::object first = alerts[py::int_(0)];
    check(zp::contains(first, timefield));
    check(zp::contains(first[timefield], py::str("epoch_time")));
    if (!staggered_filters.is_none()) {
        check(py::isinstance<py::str>(staggered_filters));
        if (verbose) say(py::str("INFO: Staggered filters processing (for embedding db)..."));
    } else if (verbose) {
        say(py::str("INFO: Generating embedding database"));
    }
    // From here on `alerts_for_db` is a dict from partition key to alerts, no longer the flat
    // list. Building again needs a list put back first, since the check above expects one.
    self.attr("alerts_for_db") = kFilterStack(self, staggered_filters, alerts);
    if (!self.attr("pca_dim").is_none()) project_database(self);
    if (verbose) say(py::str("INFO: Database ready."));
}

// ------------------------------------------------------------------ cache file

constexpr const char *kCacheKeys[] = {"emb_db",        "pca",     "db_alertid_array", "db_time_array",
                                      "alerts_for_db", "info_db", "timeids_db",       "pca_dim"};

void dump_emb_db(py::object self, py::object outfn) {
    py::dict d;
    // An entry added to kCacheKeys is written by this loop, but load_emb_db_fom_cache_file names
    // its keys separately and must be extended as well.
    for (const char *k : kCacheKeys) d[py::str(k)] = self.attr(k);
    py::object pickle = G("pickle");
    // The entries are collected before any file is opened, so a missing attribute fails without
    // touching the disk.
    zp::write_replacing(outfn, [&](py::handle raw) { pickle.attr("dump")(d, raw); });
    if (verbose_of(self))
        say(format("INFO: Saved database file in %s. This file can be used with next instantiation",
                   py::make_tuple(outfn)));
}

void load_emb_db_fom_cache_file(py::object self, py::object cachefn) {
    py::object f = zp::lib::builtins().attr("open")(cachefn, "rb");
    py::object d;
    try {
        d = G("pickle").attr("load")(f);
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    // The required keys are all checked before the first one is assigned, so a file refused here
    // leaves the instance's database as it was.
    for (const char *k : {"emb_db", "db_alertid_array", "db_time_array"}) check(zp::contains(d, py::str(k)));
    for (const char *k : {"emb_db", "db_alertid_array", "db_time_array"}) self.attr(k) = d[py::str(k)];
    // The model and its cut are taken together, and the file's `pca_dim` replaces the one given to
    // the constructor. Queries are then projected exactly as the stored vectors were.
    if (zp::contains(d, py::str("pca"))) {
        self.attr("pca") = d[py::str("pca")];
        self.attr("pca_dim") = d[py::str("pca_dim")];
    }
    // These entries are optional; for one the file lacks, the instance keeps the value the
    // constructor gave it.
    for (const char *k : {"alerts_for_db", "info_db", "timeids_db"})
        if (zp::contains(d, py::str(k))) self.attr(k) = d[py::str(k)];
    if (verbose_of(self)) say(format("INFO: Loaded database cache from %s", py::make_tuple(cachefn)));
}

// ------------------------------------------------------------------ constructor

const zp::Method kSetupQuery{"_setup_query_constraints", "(self, query_constraints)", setup_query_constraints,
                             "Rebuilds the query pool `alerts_for_query` from a fresh deep copy of "
                             "`alerts_mastercopy`: narrowed by `query_constraints` (None, or comma-separated "
                             "field:value pairs, each value a substring of the field; the whole text is parsed "
                             "first), stably sorted by time, with `sorted_query_alert_times` beside it. An empty "
                             "pool raises ValueError."};
const zp::Method kInitDatabase{"_init_database", "(self, staggered_filters)", init_database,
                               "Builds the embedding database from `alerts_for_db` (one partition per staggered "
                               "filter, or one of all alerts), projected by PCA when `pca_dim` is set."};
const zp::Method kDump{"_dump_emb_db", "(self, outfn)", dump_emb_db,
                       "Writes the database cache file: a pickle of the eight database entries, written beside "
                       "`outfn` and renamed over it once complete."};
const zp::Method kLoad{"_load_emb_db_fom_cache_file", "(self, cachefn)", load_emb_db_fom_cache_file,
                       "Loads a database cache file written by `_dump_emb_db`. The file is a pickle: load only "
                       "files of your own (unpickling runs code); nothing records the model, configuration or "
                       "alert file it was built with."};
const zp::Method<py::object(py::object, py::object, py::object)> kFilterStack{
    "_filter_stack_embed_alerts", "(self, staggered_filters, alerts)", filter_stack_embed_alerts,
    "Splits `alerts` by the staggered filters into partitions of 5 alerts or more, encodes each with "
    "`_encoding_func` and rebuilds `emb_db`, `db_time_array` and `db_alertid_array`; returns the mapping "
    "partition key to alerts."};

py::object call_server(py::object cls, py::object self, py::object config, bool with_timefield,
                       py::object timefield) {
    // Configuration entries the server's constructor does not name are dropped here, so one
    // configuration may carry keys meant for other code.
    py::dict kwargs = kFilterArgdict(self, config, cls);
    const std::string name = py::str(zp::try_getattr(cls, "__name__").value_or(py::str("server")));
    // The arguments supplied below may not also come from the configuration, as in a Python call
    // with a repeated keyword. For the windowed server `timefield` is not supplied, so a
    // configuration may set it there, while for the static server the same entry raises TypeError.
    for (const char *k : {"verbose", "timefield"}) {
        if (std::string(k) == "timefield" && !with_timefield) continue;
        if (kwargs.contains(k))
            zp::raise(PyExc_TypeError, name + "() got multiple values for keyword argument '" + k + "'");
    }
    kwargs["verbose"] = self.attr("verbose");
    if (with_timefield) kwargs["timefield"] = timefield;
    return cls(**kwargs);
}

// The order of the steps matters. `verbose` is read by the server calls and the helpers,
// `timefield` and the master copy by the query setup, and `_encoding_func` by the database build,
// so each is set before the step that needs it. The conflicting cache options are refused first,
// before any server is built or file read.
void construct(zp::Args &a) {
    py::object self = a.self();
    if (!a["emb_database_output_cache_file"].is_none() && !a["emb_database_input_cache_file"].is_none())
        zp::raise(PyExc_ValueError,
                  "ERROR: only one of the cache file options can be set at a time (input or output)");
    self.attr("verbose") = a["verbose"];
    self.attr("mmd_alphas") = a["mmd_alphas"];
    py::object lib_version = a["mmd_lib_version"];
    // Only the exact string "v1" selects the first routine; any other value, including None or a
    // misspelling, gets `_mmd_v2`.
    if (py::isinstance<py::str>(lib_version) && lib_version.cast<std::string>() == "v1")
        self.attr("mmd_distance_routine") = self.attr("_mmd_v1");
    else
        self.attr("mmd_distance_routine") = self.attr("_mmd_v2");
    self.attr("embsrv") = call_server(G("RuntimeWindowedAEServer"), self, a["embedding_mdl_config"],
                                      false, py::none());
    self.attr("static_embsrv") = py::none();
    py::object static_cfg = a["experimental_static_emb_config"];
    if (!static_cfg.is_none())
        self.attr("static_embsrv") =
            call_server(G("RuntimeStaticAEServer"), self, static_cfg, true, a["timefield"]);
    py::object master = kLoadAlerts(self, a["alertfn"], self.attr("verbose"));
    self.attr("alerts_mastercopy") = master;
    // The query pool and the database alerts are separate deep copies, so a change to the records
    // of one reaches neither the other nor the master copy.
    self.attr("alerts_for_query") = G("deepcopy")(master);
    self.attr("alerts_for_db") = G("deepcopy")(master);
    self.attr("win_len_tol") = a["win_len_tol"];
    self.attr("emb_db") = py::none();
    self.attr("db_time_array") = py::list();
    self.attr("timefield") = a["timefield"];
    self.attr("db_alertid_array") = py::list();
    self.attr("pca") = py::none();
    self.attr("pca_dim") = a["pca_dim"];
    self.attr("info_db") = py::none();
    self.attr("timeids_db") = py::none();
    self.attr("encoder_version") = a["encoder_version"];
    py::object mode = a["experimental_operating_mode"];
    // The encoder is chosen once, and the build calls it through this attribute. This default
    // stands when the mode is None, and also for an unknown mode when no static configuration is
    // given.
    self.attr("_encoding_func") = self.attr("_get_embeddings");
    if (zp::py_eq(mode, G("EXP_ONE_HOT_ENCODINGS"))) {
        self.attr("_encoding_func") = self.attr("_get_oh_encodings");
    } else if (zp::py_eq(mode, G("EXP_STATIC_EMBEDDINGS"))) {
        // without a static server the static mode has nothing to encode with
        if (static_cfg.is_none())
            zp::raise(PyExc_ValueError, "ERROR: experimental mode EXP_STATIC_EMBEDDINGS (2) needs "
                                        "experimental_static_emb_config");
        self.attr("_encoding_func") = self.attr("_get_static_embeddings");
    } else if (!static_cfg.is_none()) {
        // Reached when a static configuration comes with a mode other than 1 or 2, the unset mode
        // included. Mode 1 with a static configuration passes: the static server is built, but the
        // one-hot encoder is used.
        zp::raise(PyExc_ValueError, format("ERROR: unknown experimental mode %s", py::make_tuple(mode)));
    }
    self.attr("has_shown_warn") = false;
    // These checks look at the unfiltered copy, so they test the alert file itself, before
    // constraints can shrink the pool.
    py::object pool = self.attr("alerts_for_query");
    check(py::len(pool) > 1);
    py::object timefield = self.attr("timefield");
    py::object first = pool[py::int_(0)];
    check(zp::contains(first, timefield));
    check(zp::contains(first[timefield], py::str("epoch_time")));
    // The query pool comes before the database, so constraints that leave no alerts fail before
    // the alerts are embedded.
    kSetupQuery(self, a["query_constraints"]);
    py::object in_cache = a["emb_database_input_cache_file"];
    // With an input cache the database alerts are not encoded at all. Without one, the output
    // cache is written only after the build and any projection, so it holds projected vectors
    // together with their model.
    if (in_cache.is_none()) {
        kInitDatabase(self, a["staggered_filters"]);
        if (!a["emb_database_output_cache_file"].is_none()) kDump(self, a["emb_database_output_cache_file"]);
    } else {
        if (!a["staggered_filters"].is_none() && verbose_of(self))
            say(py::str("WARN: Option staggered_filters is ignored when loading from cache!"));
        kLoad(self, in_cache);
    }
}

}  // namespace

// Both ends are found by nearest entry, then checked by the span between them. For times [0, 60,
// 120, 180, 240], end_time 185 and a length of 120, the end picks index 3 (180), the start of 65
// picks index 1 (60), and the span of 120 gives a ratio of 1.0, so the result is (1, 3).
py::object find_window(py::object self, py::object timearray, py::object end_time, py::object win_len_secs,
                       py::object win_len_tol) {
    py::object np = G("np");
    check(py::isinstance(timearray, np.attr("ndarray")));
    const auto n = py::len(timearray);
    if (n < 2) {
        say(py::str("you got a problem"));
        check(n > 1);
    }
    py::object t0 = timearray[py::int_(0)], t1 = timearray[py::int_(1)];
    // Equal first times pass, and the test is skipped when either of the two is zero or negative.
    if (zp::py_lt(t1, t0) && zp::py_gt(t0, py::int_(0)) && zp::py_gt(t1, py::int_(0)))
        zp::raise(PyExc_RuntimeError,
                  format("ERROR: Alert ordering seems off. time1=%f time0=%f", py::make_tuple(t1, t0)));
    py::object tei = np.attr("argmin")(np.attr("abs")(zp::py_sub(timearray, end_time)));
    py::object start_time = zp::py_sub(end_time, win_len_secs);
    py::object tsi = np.attr("argmin")(np.attr("abs")(zp::py_sub(timearray, start_time)));
    const py::tuple none2 = py::make_tuple(py::none(), py::none());
    // This return also protects the division below: a window length of 0 makes start and end pick
    // the same index, so it ends here.
    if (zp::py_ge(tsi, tei)) return none2;
    py::tuple found = py::make_tuple(py::int_(tsi), py::int_(tei));
    if (win_len_tol.is_none()) return found;
    // The ratio compares the span really covered with the length asked for; at a tolerance of 0.3
    // it must lie between 0.7 and 1.3. Times [0, 300, 330] with end_time 330 and a length of 120
    // pick 300 and 330, a ratio of 0.25, and are refused because of the gap in the data.
    py::object rel = zp::py_div(zp::py_sub(timearray[tei], timearray[tsi]), win_len_secs);
    py::object one = py::float_(1.0);
    if (zp::py_gt(rel, zp::py_add(one, win_len_tol)) || zp::py_lt(rel, zp::py_sub(one, win_len_tol))) {
        // The flag lives on the instance and is set only when the message is printed, so a quiet
        // instance that is later made verbose still shows it once.
        if (verbose_of(self) && !zp::py_truth(self.attr("has_shown_warn"))) {
            self.attr("has_shown_warn") = true;
            say(format("INFO: failed to find window within tolerance of %.1f%% ending at %d.. continuing (will "
                       "not show repeated warnings).",
                       py::make_tuple(zp::py_mul(py::int_(100), win_len_tol), zp::py_int(end_time))));
        }
        return none2;
    }
    return found;
}

const zp::Method<py::object(py::object, py::object, py::object, py::object, py::object)> kFindWindow{
    "_find_window_from_scratch", "(self, timearray, end_time, win_len_secs, win_len_tol=0.3)", find_window,
    "The window of `timearray` (an ascending numpy array of times) ending near `end_time`: (tsi, tei), the "
    "indices of the entries nearest to end_time - win_len_secs and to end_time (the lowest index among "
    "equals), or (None, None) when tsi >= tei or when the span covered differs from `win_len_secs` by more "
    "than `win_len_tol` (None: no length check). Only the first two entries are tested for order (a "
    "RuntimeError when both are positive and decreasing): an unsorted array gives wrong windows."};

}  // namespace esr

namespace zp = zentra::py;
namespace py = pybind11;

namespace {

// Set just before the missing-library error is raised, so that the entry point's lambda can tell
// this failure from others during import.
bool mmd_missing = false;
void module_body(py::module_ &m);

}  // namespace

// The module's entry point: as ZENTRA_MODULE, except that the missing-library error reaches
// the importer as the RuntimeError it is (not wrapped in an ImportError).
ZENTRA_MODULE_ENTRY(module_body, [] { return mmd_missing; }, true)

namespace {

void module_body(py::module_ &m) {
    m.doc() = "Search and ranking of alert windows in the embedding space of the incident example.";
    // When this returns true the setup ends here: G is not bound again, and no second class is
    // built.
    if (zp::alias_bare_name(m, "embedding_search_ranking", esr::kFull)) return;
    // Binding comes before the rest of the setup because the functions registered below look up
    // their names through G.
    esr::G.bind(m);
    // The example's modules import each other by their file names: the example folder
    // (this module's own, an absolute path) is made importable.  No relative entry is added.
    py::object os_path = zentra::py::import_module("os.path");
    py::object folder = os_path.attr("abspath")(
        zentra::py::import_module("zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline")
            .attr("__path__")[py::int_(0)]);
    py::list path = zentra::py::import_module("sys").attr("path");
    // The folder goes to the end of the search path, so modules found earlier on it win over files
    // of the same name here. The test keeps it from being added twice.
    if (!zp::contains(path, folder)) path.append(folder);
    // As the example's runners do: the process ignores every warning from here on.
    zentra::py::import_module("warnings").attr("simplefilter")("ignore");
    // `mmd` is imported at once, unlike the names registered as lazy below, so its absence shows
    // when this module is imported and not at the first distance computed.
    try {
        m.attr("mmd") = zentra::py::import_module("mmd");
    } catch (py::error_already_set &e) {
        zp::pass_interrupts(e);
        // The flag has to be set first, because raise_from leaves this function by throwing.
        mmd_missing = true;
        zp::raise_from(e, PyExc_RuntimeError,
                       "MMD Support code needs to be installed. Follow these steps:\n"
                       "  1. Build this package with its CMake project (cmake -S <source> -B <build> -G Ninja, "
                       "then cmake --build <build>): the module `mmd` is built from src/outside/mmd.cpp.\n"
                       "  2. Put the build's python directory (<build>/python) on the module search path "
                       "(PYTHONPATH), so that `import mmd` finds it beside zentra_ts_libs.\n"
                       "  3. Check with: python3 -c \"import mmd\"");
    }
    // The sibling servers and the alert filter are read when first used.
    zp::lazy_globals(m, {{"RuntimeWindowedAEServer", "windowed_embedding_server", "RuntimeWindowedAEServer"},
                         {"RuntimeStaticAEServer", "static_embedding_server", "RuntimeStaticAEServer"},
                         {"filter_alerts", "alert_features_runner", "filter_alerts"},
                         {"np", "numpy"},
                         {"deepcopy", "copy", "deepcopy"},
                         {"PCA", "sklearn.decomposition", "PCA"},
                         {"pickle", "pickle"}});
    // The constructor compares `experimental_operating_mode` with these module values, so callers
    // may pass the name or the plain number.
    m.attr("EXP_ONE_HOT_ENCODINGS") = 1;
    m.attr("EXP_STATIC_EMBEDDINGS") = 2;

    zp::ClassBuilder c(m, "SearchAndRankWindowedEmbeddings", {},
                       "This class implements the Incident-Alert search pipeline following the Potential Outcome "
                       "framework.");
    // The "@0" in the constructor's signature refers to the first entry added here, so an entry
    // added before it would shift the number.
    zp::Defaults defaults;
    {
        py::list shown;
        shown.append(0.1);
        shown.append(0.5);
        // a new [0.1, 0.5] for every instance that takes the default
        defaults.add(zp::Factory{shown.attr("copy"), shown});
    }
    c.def("__init__",
          "(self, embedding_mdl_config, alertfn, verbose=True, mmd_alphas=@0, query_constraints=None, "
          "win_len_tol=0.3, staggered_filters=None, emb_database_output_cache_file=None, "
          "emb_database_input_cache_file=None, timefield='updateTime', pca_dim=None, encoder_version='v2', "
          "mmd_lib_version='v2', experimental_operating_mode=None, experimental_static_emb_config=None)",
          [](zp::Args &a) { esr::construct(a); },
          "Builds the servers from the configurations, loads the alerts, sets up the query pool and builds "
          "(or loads from a cache file) the embedding database. `mmd_alphas` defaults to a new [0.1, 0.5] "
          "per instance.",
          defaults);
    c.def(esr::kFilterArgdict);
    c.def(esr::kInitDatabase);
    c.def(esr::kSetupQuery);
    c.def(esr::kDump);
    c.def(esr::kLoad);
    c.def(esr::kFilterStack);
    c.def(esr::kLoadAlerts);
    c.def_static("_mmd_v2", "(x, y, alphas)", esr::mmd_v2,
                 "Squared MMD between every set of `x` and every set of `y` (lists of 2-D arrays) summed over "
                 "the RBF kernel parameters `alphas`: an array [i][j] (mmd.rbf_mmd, biased estimator).");
    c.def(esr::kFindWindow);
    c.def("_get_embeddings", "(self, query_alerts)", esr::get_embeddings,
          "The windowed server's (vectors, alert ids, times) of `query_alerts`, vectors projected when a PCA "
          "projection is set.");
    c.def("_get_oh_encodings", "(self, query_alerts)", esr::get_oh_encodings,
          "The windowed server's one-hot encodings (vectors, ids, times); projected when a PCA projection is set.");
    c.def("_get_static_embeddings", "(self, query_alerts)", esr::get_static_embeddings,
          "The static server's embeddings (vectors, ids, times); projected when a PCA projection is set.");
    // The search methods are added while the class is still being built, so this call has to stay
    // ahead of c.finish().
    esr::define_search(c);
    py::object cls = c.finish();
    // Reading through `__dict__` yields the staticmethod object, which has `__func__`. Ordinary
    // attribute access would already unwrap it to the bare function.
    esr::own_mmd_v2 = cls.attr("__dict__")["_mmd_v2"].attr("__func__");
    esr::define_command_line(m);
}

}  // namespace
