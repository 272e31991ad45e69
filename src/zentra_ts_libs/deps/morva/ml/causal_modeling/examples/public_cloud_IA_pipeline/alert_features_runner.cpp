// The alert feature runner: alert files listed by a file of files are filtered, sorted by
// time, encoded by the alert feature adapter, put on an equidistant time grid, cut into
// windows, split into train, dev and test blocks and written to an HDF5 feature file,
// with the learnt encoder dictionaries beside it.  `main` reads sys.argv (the launcher
// `zentra-alert-features` sets it).
//
// "-owin" is accepted and announced but changes nothing: every window has the "-win"
// length.  The dictionary file and the feature file are written through zp::write_replacing
// (the feature file through zp::write_replacing_path): a regular file is replaced by a new file
// moved over it once complete, so a failed run leaves the earlier file or none; a link is
// written at the file it names, a FIFO or a device in place.  An output that cannot be written
// (a missing directory, a full device, a FIFO whose reader has gone) ends the run with one line
// naming it and the system's reason (zp::on_output_error), status 1.
// An interrupted run (Ctrl-C, SIGTERM) before its feature file is written, and a run whose feature
// file cannot be written, leave the dictionary file as they found it too: a dictionary file they
// wrote would belong to no feature file.
// ".pkl" alert files are read with the adapter's reader of plain data (trusted files only).
#include <algorithm>
#include <cmath>
#include <functional>
#include <cstdint>
#include <string>
#include <vector>

#include "zentra/domain/autoencoder_models.hpp"
#include "zentra/py/command_line.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/py/interrupts.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/option_help.hpp"
#include "zentra/py/program_errors.hpp"
#include "zentra/py/replace_file.hpp"
#include "zentra/py/value_counts.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

constexpr const char *kFullName =
    "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline.alert_features_runner";
constexpr const char *kAdapterModule =
    "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline.alert_feature_adapter";
constexpr const char *kEventAdapters = "zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.event_input_adapters";

zp::Globals G;
PyObject *g_module = nullptr;  // this module, alive for the process

const zp::LazyModule kJson{"json"};
const zp::LazyModule kPickle{"pickle"};
const zp::LazyModule kCopy{"copy"};
const zp::LazyModule kOs{"os"};
const zp::LazyModule kBuiltins{"builtins"};
const zp::LazyModule kTime{"time"};
const zp::LazyModule kCalendar{"calendar"};
const zp::LazyModule kSecrets{"secrets"};
const zp::LazyModule kH5py{"h5py"};

// The 28 key names of the feature file.
const std::pair<const char *, const char *> kKeys[] = {
    {"TRAINSET_X_KEY", "X_train"},
    {"TRAINSET_Y_KEY", "Y_train"},
    {"TRAINSET_Y_ORIG_KEY", "Y_train_original"},
    {"TRAINSET_FILENAMES", "trainset_filenames"},
    {"TRAINSET_DESCR_KEY", "X_train_descr"},
    {"TRAINSET_SIMID", "trainset_simid"},
    {"TRAINSET_UNQID", "trainset_info"},
    {"DEVSET_X_KEY", "X_dev"},
    {"DEVSET_Y_KEY", "Y_dev"},
    {"DEVSET_Y_ORIG_KEY", "Y_dev_original"},
    {"DEVSET_FILENAMES", "devset_filenames"},
    {"DEVSET_SIMID", "devset_simid"},
    {"DEVSET_UNQID", "devset_info"},
    {"METASET_X_KEY", "X_meta"},
    {"METASET_Y_KEY", "Y_meta"},
    {"METASET_Y_ORIG_KEY", "Y_meta_original"},
    {"METASET_FILENAMES", "metaset_filenames"},
    {"METASET_SIMID", "metaset_simid"},
    {"METASET_UNQID", "metaset_info"},
    {"TESTSET_X_KEY", "X_test"},
    {"TESTSET_Y_KEY", "Y_test"},
    {"TESTSET_Y_ORIG_KEY", "Y_test_original"},
    {"TESTSET_FILENAMES", "testset_filenames"},
    {"TESTSET_SIMID", "testset_simid"},
    {"TESTSET_UNQID", "testset_info"},
    {"X_STDSCALER", "x_stdscalerobj"},
    {"INP_STDSCALER", "inp_stdscalerobj"},
    {"INP_STDDIMS", "inp_stddims"},
};

void check(bool ok) {
    if (!ok && zp::assertions_enabled()) zp::raise_assertion();
}

py::object key(const char *name) { return G(name); }

py::object item(py::handle container, py::handle k) {
    PyObject *v = PyObject_GetItem(container.ptr(), k.ptr());
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

py::ssize_t size_of(py::handle obj) {
    py::ssize_t n = PyObject_Size(obj.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

void say(const std::string &line) { py::print(line); }

// a, b, c = value, with Python's unpacking errors
std::vector<py::object> unpack(py::handle value, py::ssize_t n) {
    py::list items(py::reinterpret_borrow<py::object>(value));
    const py::ssize_t got = size_of(items);
    if (got > n) zp::raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
    if (got < n)
        zp::raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                        std::to_string(got) + ")");
    std::vector<py::object> out;
    for (py::handle h : items) out.push_back(py::reinterpret_borrow<py::object>(h));
    return out;
}

// ---------------------------------------------------------------- filtering

py::list filter_alerts(py::object alerts, py::object constraints, zp::Truth verbose) {
    if (constraints.is_none()) return kCopy().attr("deepcopy")(alerts);
    py::list pairs = constraints.attr("items")();
    py::list kept;
    py::ssize_t total = 0;
    for (py::handle alert : alerts) {
        ++total;
        bool ok = true;
        for (py::handle pair : pairs) {
            py::tuple fs = py::reinterpret_borrow<py::tuple>(pair);
            int r = PySequence_Contains(item(alert, fs[0]).ptr(), fs[1].ptr());
            if (r < 0) throw py::error_already_set();
            ok = ok && r == 1;  // every constraint is tested, also after one failed
        }
        if (ok) kept.append(alert);
    }
    if (verbose)
        say("INFO: Filtered alerts using constraints=" + py::str(constraints).cast<std::string>() + "\n --> got " +
            std::to_string(size_of(kept)) + " out of " + std::to_string(total));
    for (py::handle pair : pairs) {
        py::handle field = py::reinterpret_borrow<py::tuple>(pair)[0];
        // counted also without verbose: a list or object value fails here
        py::list column;
        for (py::handle alert : kept) column.append(item(alert, field));
        const zp::ValueCounts counted = zp::count_values(column);
        if (!verbose) continue;
        py::list listed;
        for (std::size_t i : counted.by_count()) {
            if (size_of(listed) == 1000) break;
            listed.append(counted.values[i]);
        }
        say("INFO: --> after filtering the field " + py::str(field).cast<std::string>() + " has unique values " +
            py::str(", ").attr("join")(listed).cast<std::string>() + ". Check if that is ok.");
    }
    return kept;
}

// ---------------------------------------------------------------- time keys

py::object options(const char *who) {
    py::object args = G("args");
    if (args.is_none())
        zp::raise(PyExc_RuntimeError, std::string(who) +
                                          "(): the runner's options are not set; main() sets them before the alerts "
                                          "are sorted");
    return args;
}

// The time text of the alert parsed with "-tpstr"; the pattern's final "Z" says UTC, so the
// calendar time is read as UTC (calendar.timegm), whatever the machine's zone.
double parse_alert_time(py::object alert) {
    py::object args = options("parse_alert_time");
    py::object parsed = kTime().attr("strptime")(item(alert, args.attr("timefield")), args.attr("timeparsestr"));
    return kCalendar().attr("timegm")(parsed).cast<double>();
}

py::object get_alert_epoch_time(py::object alert) {
    py::object args = options("get_alert_epoch_time");
    return item(item(alert, args.attr("timefield")), py::str("epoch_time"));
}

// ---------------------------------------------------------------- partitions

py::list positions(py::ssize_t from, py::ssize_t to) {
    py::list out;
    for (py::ssize_t i = from; i < to; ++i) out.append(i);
    return out;
}

py::dict partition_features(py::object F, py::object rd, py::object rt, zp::Truth verbose) {
    const py::ssize_t n = size_of(F);
    const auto devsize = static_cast<py::ssize_t>(std::trunc(zp::as_real(rd, "rd") * static_cast<double>(n)));
    const auto testsize = static_cast<py::ssize_t>(std::trunc(zp::as_real(rt, "rt") * static_cast<double>(n)));
    // raised also under -O: blocks reaching before the first window would wrap around
    if (devsize + testsize > n || devsize < 0) zp::raise_assertion();
    if (testsize <= 0) zp::raise(PyExc_IndexError, "list index out of range");
    const py::ssize_t t0 = n - testsize, d0 = t0 - devsize;
    // every window before the dev block (before the test block when the dev block is empty)
    py::list train = positions(0, d0), dev = positions(d0, t0), test = positions(t0, n);
    py::object deepcopy = kCopy().attr("deepcopy");
    py::dict D;
    const std::pair<const char *, py::list *> blocks[] = {
        {"TRAINSET", &train}, {"DEVSET", &dev}, {"TESTSET", &test}};
    for (const auto &[name, pos] : blocks) {
        py::object picked = item(F, *pos);
        D[key((std::string(name) + "_X_KEY").c_str())] = deepcopy(picked);
        D[key((std::string(name) + "_Y_KEY").c_str())] = deepcopy(picked);
    }
    if (verbose)
        say("INFO: Partitions: |train| = " + std::to_string(size_of(train)) + ", |dev| = " +
            std::to_string(size_of(dev)) + ", |test| = " + std::to_string(size_of(test)) + " samples.");
    D[key("TRAINSET_SIMID")] = train;
    D[key("DEVSET_SIMID")] = dev;
    D[key("TESTSET_SIMID")] = test;
    return D;
}

// ---------------------------------------------------------------- the run

py::object make_parser() {
    py::object argparse = zentra::py::import_module("argparse");
    py::object p = argparse.attr("ArgumentParser")(py::arg("description") = "Extract windowed features from Visk json file list.");
    auto value = [&](const char *s, const char *l, const char *dest, bool required, py::object dflt, const char *metavar,
                     const char *help) {
        p.attr("add_argument")(s, l, py::arg("dest") = dest, py::arg("required") = required, py::arg("default") = dflt,
                               py::arg("metavar") = metavar, py::arg("help") = zp::help_with_default(help, dflt));
    };
    auto flag = [&](const char *s, const char *l, const char *dest, const char *help) {
        p.attr("add_argument")(s, l, py::arg("dest") = dest, py::arg("action") = "store_true", py::arg("help") = help);
    };
    py::object none = py::none();
    value("-i", "--inFile", "infof", true, none, "<fof>", "list of json files (file of files)");
    value("-o", "--outFile", "outfn", true, none, "<outfn>", "h5 file with preprocessed features, sequenced by time");
    value("-t", "--timeRes", "timeres", true, none, "<int>",
          "Time resolution in seconds. If not activated, no event padding will be done.");
    value("-tpstr", "--tpstr", "timeparsestr", false, py::str("%Y-%m-%dT%H:%M:%SZ"), "<str>", "Time parsing string.");
    value("-tfield", "--tfield", "timefield", false, py::str("lastReceiveTime"), "<str>",
          "Key within alert carrying timestamp");
    value("-r", "--ratioDevTest", "rdevtest", false, py::str("0.1,0.1"), "<float,float>",
          "comma-separated: fractions of data to be used for dev and test, e.g., \"0.2,0.2\"");
    value("-C", "--C", "constraints", false, none, "<str,str,...>",
          "Comma-separated list of fieldname:substring pairs, e.g., \"datacenter:dal09\"to be used to filter "
          "alerts. Multiple fields are AND-connected.");
    value("-win", "--win", "winlen", true, none, "<int>", "Window length.");
    value("-owin", "--owin", "outwinlen", false, none, "<int>", "Output window length, if different from -win");
    flag("-dropz", "--dropz", "dropzeros", "Drop windows with all-zeros vectors.");
    value("-v", "--v", "format_version", true, none, "<int>",
          "Input data format: 'v1'=REST-API, 'v2'=dbdump, 'v3'=dbdump-simplified");
    value("-LD", "--loadDicts", "readdicts", false, none, "<fn>",
          "Will attempt to read dictionaries from <fn> file (pkl).");
    flag("-s", "--silent", "silent", "Shh, silent.");
    return p;
}

bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

py::object read_file(const py::object &path, const char *mode, const std::function<py::object(py::object)> &read) {
    py::object f = kBuiltins().attr("open")(path, mode);
    py::object value;
    try {
        value = read(f);
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return value;
}

// The windows' alert positions or ids in one selection: `looked_up` with the marker -1
// appended, indexed by `index` with every -1 replaced by the marker's position.
py::object select_with_marker(py::object looked_up, py::object index) {
    py::module_ np = zp::lib::numpy();
    py::object seq = np.attr("append")(looked_up, -1);
    py::object ix = np.attr("array")(index, py::arg("dtype") = np.attr("int64"));
    py::object at = np.attr("where")(ix.attr("__eq__")(-1), size_of(looked_up), ix);
    return item(seq, at);
}

// The feature file, through h5py's file-object driver on the temporary file that
// zp::write_replacing_path hands over (its writes checked there).
void write_feature_file(const py::object &path, const py::dict &D) {
    zp::write_replacing_path(path, [&](py::handle tmp) {
        py::object file = kH5py().attr("File")(tmp, "w");
        try {
            say("INFO: Saving...");
            py::module_ np = zp::lib::numpy();
            for (auto [k, value] : D) {
                const std::string name = py::str(k).cast<std::string>();
                if (name.find("descr") != std::string::npos) {
                    file.attr("create_dataset")(k, py::arg("data") = kJson().attr("dumps")(value));
                } else if (name.find("info") != std::string::npos) {
                    py::object bytes = kPickle().attr("dumps")(value);
                    file.attr("create_dataset")(
                        k, py::arg("data") = np.attr("frombuffer")(bytes, py::arg("dtype") = np.attr("uint8")));
                } else if (!value.is_none() && size_of(value) > 0) {
                    file.attr("create_dataset")(k, py::arg("data") = value);
                }
            }
        } catch (...) {
            try {
                file.attr("close")();
            } catch (py::error_already_set &e) {
                zp::keep_interrupt(e);
            }
            throw;
        }
        file.attr("close")();
    });
}

// The dictionary file of a run until the feature file it belongs to is written.  The earlier
// file, when there is one, is kept meanwhile as a link beside it, so that an interrupted run, or
// one whose feature file cannot be written, puts it back (or removes the new file when there was
// none); a run that fails in a step of its own keeps the new file, which exists once written
// whatever step fails later.
class PendingDicts {
  public:
    PendingDicts() = default;
    PendingDicts(const PendingDicts &) = delete;
    PendingDicts &operator=(const PendingDicts &) = delete;
    ~PendingDicts() { commit(); }

    // Before the dictionary file `path` is written.  What the save replaces is the file that `path`
    // finally names (a link stays a link, and only its file is put back); a name that the save
    // writes in place (a FIFO, a device) has nothing to put back.
    void before_save(const py::object &path) {
        py::object os = kOs(), os_path = os.attr("path");
        py::object target = zp::replaced_file(path);
        if (target.is_none()) return;
        if (zp::py_truth(os_path.attr("isfile")(target))) {
            py::object link = os_path.attr("join")(
                os_path.attr("dirname")(target),
                py::str(".{}.{}.tmp").format(os_path.attr("basename")(target), kSecrets().attr("token_hex")(8)));
            try {
                os.attr("link")(target, link);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_OSError)) throw;
                try {
                    zentra::py::import_module("shutil").attr("copy2")(target, link);  // a file system without links
                } catch (...) {
                    remove(link);
                    throw;
                }
            }
            earlier_ = link;
        }
        // from here on the run may replace it
        taken_back_.put_back(earlier_ ? zp::system_path(earlier_) : std::string(), zp::system_path(target));
    }

    // The feature file is written: the pair is complete.
    void commit() noexcept {
        if (earlier_) remove(earlier_);
        earlier_ = py::object();
        taken_back_.clear();
    }

    // The run is interrupted, or its feature file was not written: the dictionary file as it was
    // before the run (what cannot be put back stays; the run's error is what the caller sees).
    void undo() noexcept {
        taken_back_.take_back();
        earlier_ = py::object();
    }

  private:
    static void remove(const py::object &file) noexcept {
        py::error_scope keep;
        try {
            kOs().attr("remove")(file);
        } catch (...) {
            // a file that cannot be removed stays
        }
    }

    py::object earlier_;  // the link to the file it replaces; null when there was none
    zp::TakenBack taken_back_;  // the dictionary file put back, once the run may replace it
};

py::object run_steps(PendingDicts &pending, py::object options);

// The run on `options` (read by `_read_command_line`; None: parsed from sys.argv).
py::object run_main(py::object options) {
    PendingDicts pending;
    return zp::on_interrupt([&] { return run_steps(pending, options); }, [&] { pending.undo(); });
}

py::object run_steps(PendingDicts &pending, py::object options) {
    // 1 to 5: options and run settings
    py::object args = zp::command_line_options(make_parser, py::none(), options);
    py::setattr(g_module, "args", args);
    const bool verbose = !zp::py_truth(args.attr("silent"));
    py::object builtins = kBuiltins();
    const double timeres = builtins.attr("float")(args.attr("timeres")).cast<double>();
    py::object winlen_obj = builtins.attr("int")(args.attr("winlen"));
    const std::int64_t winlen = winlen_obj.cast<std::int64_t>();
    if (!args.attr("outwinlen").is_none()) {
        const std::int64_t owinlen = builtins.attr("int")(args.attr("outwinlen")).cast<std::int64_t>();
        if (owinlen < winlen)
            zp::raise(PyExc_ValueError, "ERROR: the output window length " + std::to_string(owinlen) +
                                            " is smaller than the window length " + std::to_string(winlen));
        if (owinlen != winlen) say("INFO: Setting the output window length to " + std::to_string(owinlen));
    }
    // 6 to 10: the file of files and the alert intake
    py::list fof = read_file(args.attr("infof"), "r", [](py::object f) { return f.attr("read")().attr("splitlines")(); });
    if (verbose) say("INFO: Got " + std::to_string(size_of(fof)) + " input files to read from.");
    py::list alerts;
    py::object load_dicts = args.attr("readdicts");
    py::object alerts_ofn = args.attr("outfn");
    py::object dicts_ofn = py::str(alerts_ofn) + py::str(".dicts.json");
    if (!load_dicts.is_none() && !zp::py_truth(kOs().attr("path").attr("exists")(load_dicts)))
        zp::raise(PyExc_ValueError, "ERROR: loading dicts requested but file " + py::str(load_dicts).cast<std::string>() +
                                        " does not exist.");
    for (py::handle line : fof) {
        py::object fn = py::reinterpret_borrow<py::object>(line);
        const std::string name = fn.cast<std::string>();
        py::object value;
        if (ends_with(name, ".pkl")) {
            value = read_file(fn, "rb", [](py::object f) { return G("_PlainDataUnpickler")(f).attr("load")(); });
        } else if (ends_with(name, ".json")) {
            value = read_file(fn, "rb", [](py::object f) { return kJson().attr("load")(f); });
        } else {
            zp::raise(PyExc_ValueError, "ERROR: donno how to handle this file type: " + name);
        }
        say("INFO: Read " + std::to_string(size_of(value)) + " alerts from " + name);
        for (py::handle a : value) alerts.append(a);
    }
    say("INFO: Total alerts: " + std::to_string(size_of(alerts)));

    // 11: constraints
    py::object sorted_in = alerts;
    if (!args.attr("constraints").is_none()) {
        py::dict constraints;
        for (py::handle piece : args.attr("constraints").attr("split")(",")) {
            py::list parts = piece.attr("strip")().attr("split")(":");
            if (size_of(parts) != 2)
                zp::raise(PyExc_ValueError, "ERROR: the constraint '" + py::str(piece).cast<std::string>() +
                                                "' is not a fieldname:substring pair");
            check(size_of(parts[0]) > 0 && size_of(parts[1]) > 0);
            constraints[parts[0].attr("strip")()] = parts[1].attr("strip")();
        }
        say("INFO: User-supplied constraints: " + py::str(constraints).cast<std::string>());
        say("INFO: Now filtering alerts...");
        sorted_in = G("filter_alerts")(alerts, constraints);
    }
    // 12: sorting by the format's time key
    if (verbose) say("INFO: Sorting alerts by timestamp...");
    py::object version = args.attr("format_version");
    const std::string v = version.cast<std::string>();
    py::object time_key;
    if (v == "v1")
        time_key = G("parse_alert_time");
    else if (v == "v2" || v == "v3" || v == "v4")
        time_key = G("get_alert_epoch_time");
    else
        zp::raise(PyExc_ValueError, "ERROR: unknown input format...");
    py::list sorted_alerts = builtins.attr("sorted")(sorted_in, py::arg("key") = time_key);
    // 13: fractions
    py::list ratios = args.attr("rdevtest").attr("split")(",");
    if (size_of(ratios) != 2)
        zp::raise(PyExc_ValueError, "ERROR: -r needs two comma-separated fractions, got " +
                                        py::str(args.attr("rdevtest")).cast<std::string>());
    py::object rd = builtins.attr("float")(ratios[0]), rt = builtins.attr("float")(ratios[1]);
    if (verbose) say(py::str("INFO: Ratio dev={:f} / test={:f}").format(rd, rt).cast<std::string>());
    // 14: the encoder, learnt (and saved) or loaded
    if (verbose) say("INFO: Encoding features...");
    py::object fe = G("appAdapterViskFeatures")(py::arg("feature_version") = version, py::arg("verbose") = verbose);
    if (!load_dicts.is_none()) {
        fe.attr("load")(load_dicts);
    } else {
        fe.attr("fit")(py::arg("alerts") = sorted_alerts);
        zp::on_output_error(dicts_ofn, "the dictionary file", [&] {
            pending.before_save(dicts_ofn);
            fe.attr("save")(dicts_ofn);
        });
    }
    // 15 to 17: codes, times, padding code
    auto encoded = unpack(fe.attr("encode")(py::arg("alerts") = sorted_alerts), 3);
    py::object alert_feavecs = encoded[0], alert_ids = encoded[1], descr = encoded[2];
    check(size_of(alert_feavecs) == size_of(sorted_alerts));
    py::list timestamps;
    for (py::handle a : sorted_alerts) timestamps.append(builtins.attr("float")(time_key(a)));
    py::list zero_pad_code, padded_descr;
    for (py::handle d : descr) {
        zero_pad_code.append(item(d, py::int_(1)));
        padded_descr.append(py::make_tuple(item(d, py::int_(0)), zp::py_add(item(d, py::int_(1)), py::int_(1))));
    }
    // 18: the time grid
    py::object grid_cls = G("timeStampedToTimeEquidistant");
    py::object ts2te = grid_cls(py::arg("time_resolution") = timeres, py::arg("padding_object") = zero_pad_code,
                                py::arg("bucket_assignment_func") = grid_cls.attr("_min_distance_bucket_assignment_function"),
                                py::arg("reconciliation_func") = grid_cls.attr("_default_reconciliation_function"),
                                py::arg("verbose") = verbose);
    auto grid = unpack(ts2te.attr("transform")(py::arg("events") = alert_feavecs, py::arg("timestamp_list") = timestamps,
                                               py::arg("drop_n_consecutive_paddings") = 2 * winlen),
                       3);
    py::object feavecs = grid[0], feavecs_origidx = grid[2];
    // 19: the windows
    if (verbose) say("INFO: Windowing features...");
    py::object win_cls = G("timeEquidistantToWindowed");
    py::object te2win = win_cls(py::arg("wlen") = winlen_obj, py::arg("padding_mode") = win_cls.attr("PADDING_MODE_TAILPADDING"),
                                py::arg("verbose") = verbose);
    py::object winfeavecs = te2win.attr("fit")(feavecs, py::arg("zeroobj") = zero_pad_code,
                                               py::arg("dropz") = zp::py_truth(args.attr("dropzeros")));
    // 20: the alert shown at every window position
    py::object indexes = te2win.attr("getOriginalIndexes")();
    py::object orig_idx = select_with_marker(zp::lib::numpy().attr("asarray")(feavecs_origidx), indexes);
    py::object orig_ids = select_with_marker(alert_ids, orig_idx);
    // 21, 22: the partitions and their ids
    if (verbose) say("INFO: Partitioning...");
    py::dict D = G("partition_features")(winfeavecs, rd, rt);
    D[key("TRAINSET_DESCR_KEY")] = padded_descr;
    D[key("TRAINSET_UNQID")] = item(orig_ids, item(D, key("TRAINSET_SIMID")));
    for (const char *block : {"DEVSET", "METASET", "TESTSET"}) {
        py::object simid = key((std::string(block) + "_SIMID").c_str());
        if (D.contains(simid)) D[key((std::string(block) + "_UNQID").c_str())] = item(orig_ids, item(D, simid));
    }
    // 23 to 27: the feature file; a failed write leaves the dictionary file as the run found it, so
    // that the earlier feature file and its dictionaries stay a pair
    zp::on_output_error(alerts_ofn, "the feature file", [&] {
        try {
            write_feature_file(alerts_ofn, D);
        } catch (...) {
            pending.undo();
            throw;
        }
    });
    pending.commit();
    if (verbose) {
        py::list keys;
        for (auto kv : D) keys.append(kv.first);
        say("INFO: New data saved in " + py::str(alerts_ofn).cast<std::string>() + " (keys=" +
            py::str(",").attr("join")(keys).cast<std::string>() + ")");
    }
    return py::none();
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Alert feature runner: alert files to windowed, partitioned integer features in an HDF5 file, "
              "with the encoder dictionary file beside it. \"-owin\" is announced but has no effect.";
    if (zp::alias_bare_name(m, "alert_features_runner", kFullName)) return;
    G.bind(m);
    g_module = m.ptr();
    for (const auto &[name, value] : kKeys) m.attr(name) = value;
    zp::import_names(m, kAdapterModule, {"appAdapterViskFeatures", "_PlainDataUnpickler"});
    zp::import_names(m, kEventAdapters, {"timeStampedToTimeEquidistant", "timeEquidistantToWindowed"});
    m.attr("args") = py::none();

    zp::def(m, "filter_alerts", "(alerts, constraints, verbose=True)", filter_alerts,
            "The alerts whose every constrained field contains its substring (the same records, in order); a "
            "deep copy of `alerts` when `constraints` is None. With `verbose`, prints the counts and the "
            "distinct values of every constrained field (at most 1000, most frequent first).");
    zp::def(m, "parse_alert_time", "(alert)", parse_alert_time,
            "Seconds since the epoch of the alert's time text (field \"-tfield\", pattern \"-tpstr\"), read "
            "as UTC. Needs the options that main() sets (RuntimeError before).");
    zp::def(m, "get_alert_epoch_time", "(alert)", get_alert_epoch_time,
            "The \"epoch_time\" member of the alert's time field, unchanged. Needs the options that main() "
            "sets (RuntimeError before).");
    zp::def(m, "partition_features", "(F, rd, rt, verbose=True)", partition_features,
            "Train, dev and test blocks of the windows `F` in time order: the last int(rt*n) windows are the "
            "test block, the int(rd*n) before them the dev block, every earlier window the train block. X and "
            "Y of each block are separate deep copies; the positions are lists.");
    zp::def(
        m, "main", "()", [] { return run_main(py::none()); },
        "Runs the alert feature runner on the command line in sys.argv.");
    zp::def(m, "_command_line", "(options)", run_main,
            "Runs the alert feature runner on the options that `_read_command_line` read.");
    zp::def_read_command_line(m, make_parser);
}
