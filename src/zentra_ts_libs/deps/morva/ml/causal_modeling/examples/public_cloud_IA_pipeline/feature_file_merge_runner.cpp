// The feature file merger: several alert feature files (the HDF5 files of the alert feature
// runner) are pooled into one.  The module body is the program: loading the module parses the
// process's command line (sys.argv) and merges, so it is imported by its launcher
// `zentra-feature-file-merge` only; package walkers leave it out.
//
//   zentra-feature-file-merge -i <fof> -o <outfn>
//
// The six row datasets of every input are joined along their first axis (the pooled ones are
// resizable along it and grown per input), the three "info" entries are unpickled, joined and
// pickled again as bytes, and every other dataset is copied from the first merged input.  The
// values of the run are module attributes under their run names (`foflst`, `first`,
// `D_collateral`, `of`, ...).
//
// Unlike a plain rewrite of the output, the pool is written to a temporary file that takes the
// target's place only when the merge is complete (zp::write_replacing_path, whose file object h5py
// writes through, every write checked): a failed merge, or a file system that fills during the
// write, leaves the earlier file (or none), never a partial pool; a link is written at the file it names, a
// FIFO or a device receives the complete pool where it is.  The command line is read first, and the
// libraries of the merge (h5py, numpy) load only once the list file has been read.  A collateral key without content is reported and the next key
// is still written.  The "info" entries are pickles: trusted files only.
//
// The faults of the files end the run with one line on standard error that names the file and
// the fault, and exit status 1 (zp::exit_with_error): an output path that is a directory or
// lies in a missing directory (refused before anything is read), a list file that cannot be
// read or names no input, an input that cannot be opened, an input whose windows are of
// another length or hold other features than the first merged input's (files made with another
// window length or other encoder settings; checked over the whole list before the pool is
// begun), an input whose row datasets are scalars (no rows to join), an output that cannot be
// written (its one line names it and the system's reason: a full device, a FIFO whose reader has
// gone), and a run in which no input holds the six row datasets (no pool is written).  Inputs
// without a row dataset are skipped, as the feature runner writes no dataset for an empty
// partition; when some are, a last warning on standard error counts and names them.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zentra/domain/autoencoder_models.hpp"
#include "zentra/domain/feature_file_merge_options.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/module_entry.hpp"
#include "zentra/py/program_errors.hpp"
#include "zentra/py/replace_file.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

constexpr const char *kBareName = "feature_file_merge_runner";
constexpr const char *kFullName =
    "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline.feature_file_merge_runner";

const char *const kAppendKeys[] = {"X_train", "X_dev", "X_test", "Y_train", "Y_dev", "Y_test"};
const char *const kCollateralKeys[] = {"trainset_info", "devset_info", "testset_info"};

void say(const py::object &line) { py::print(line); }

// Python's "%s" formatting of one value (its str).
py::object percent(const char *format, const py::handle &value) {
    return py::str(format).attr("__mod__")(py::make_tuple(value));
}

std::string text(const py::handle &value) { return py::str(value).cast<std::string>(); }

// The input file of list line `line`, opened read-only; a path that names nothing, or no HDF5
// file, ends the run with its one-line message.
py::object open_input(const py::module_ &h5py, const py::handle &infn, std::size_t line, const py::handle &fof) {
    const std::string where = " (line " + std::to_string(line) + " of " + text(fof) + ")";
    if (py::len(infn) == 0) zp::exit_with_error("line " + std::to_string(line) + " of " + text(fof) + " is empty");
    py::object os_path = zentra::py::import_module("os").attr("path");
    if (!os_path.attr("exists")(infn).cast<bool>())
        zp::exit_with_error("cannot open the input file " + text(infn) + where + ": No such file or directory");
    if (os_path.attr("isdir")(infn).cast<bool>())
        zp::exit_with_error("cannot open the input file " + text(infn) + where + ": it is a directory");
    try {
        return h5py.attr("File")(infn, "r");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        zp::exit_with_error("cannot open the input file " + text(infn) + where + " as an HDF5 file: " +
                            zp::file_error_reason(e));
    }
}

template <std::size_t N>
py::list text_list(const char *const (&keys)[N]) {
    py::list out;
    for (const char *k : keys) out.append(k);
    return out;
}

bool holds(const py::object &file, const py::handle &key) { return file.attr("__contains__")(key).cast<bool>(); }

// Closes an open HDF5 file on the error road without hiding the error being raised.
void close_quietly(const py::object &file) {
    if (file.is_none()) return;
    try {
        file.attr("close")();
    } catch (py::error_already_set &e) {
        zp::keep_interrupt(e);
    }
}

// ---- one layout of the rows

// The sizes of a row dataset after its first axis: the window length, then the features of a
// step (their count, or their shape) as the feature runner's encoder lays them out.
struct RowLayout {
    std::string path;
    std::size_t line = 0;
    std::vector<std::vector<py::ssize_t>> sizes;  // per row dataset, in append-key order
};

// One size as a number, several as a shape.
std::string sizes_text(const std::vector<py::ssize_t> &sizes) {
    if (sizes.size() == 1) return std::to_string(sizes[0]);
    std::string out = "(";
    for (std::size_t i = 0; i < sizes.size(); ++i) out += (i ? ", " : "") + std::to_string(sizes[i]);
    return out + ")";
}

// What sets the rows of `key` in `given` apart from those of `first`, in words: the window
// length (the second axis) or the features of a step (the axes after it).
std::string layout_difference(const char *key, const std::vector<py::ssize_t> &given,
                              const std::vector<py::ssize_t> &first, const std::string &first_path) {
    const std::string k(key);
    if (!given.empty() && !first.empty() && given[0] != first[0])
        return "its " + k + " windows are " + std::to_string(given[0]) + " steps long, those of " + first_path + " " +
               std::to_string(first[0]) + " (another window length, -win)";
    const std::vector<py::ssize_t> step(given.empty() ? given.begin() : given.begin() + 1, given.end());
    const std::vector<py::ssize_t> first_step(first.empty() ? first.begin() : first.begin() + 1, first.end());
    if (given.size() == first.size() && given.size() >= 2)
        return "its " + k + " steps hold " + sizes_text(step) + " features, those of " + first_path + " " +
               sizes_text(first_step) + " (other encoder settings: the format version -v or the dictionaries)";
    auto shape = [](const std::vector<py::ssize_t> &v) {
        std::string out = "(n";
        for (py::ssize_t d : v) out += ", " + std::to_string(d);
        return out + (v.empty() ? ",)" : ")");
    };
    return "its " + k + " rows are of shape " + shape(given) + ", those of " + first_path + " " + shape(first) +
           " (another window length or other encoder settings)";
}

// Every input that will be merged holds rows of the first merged input's layout, or the pooled
// datasets could not take them: checked over the list, reading the datasets' shapes only, before
// the pool is begun.  A path listed again is checked once.  An input without the six row
// datasets is passed over (the merge skips it); one that cannot be opened ends the check, and
// the merge reports it at its turn.
void require_one_layout(const py::module_ &h5py, const py::list &foflst, const py::handle &fof) {
    py::object os_path = zentra::py::import_module("os").attr("path");
    std::optional<RowLayout> first;
    std::set<std::string> seen;
    std::size_t line = 0;
    for (py::handle infn : foflst) {
        ++line;
        const std::string path = text(infn);
        if (!seen.insert(path).second) continue;
        if (path.empty() || !os_path.attr("exists")(infn).cast<bool>() || os_path.attr("isdir")(infn).cast<bool>())
            return;
        py::object input;
        try {
            input = h5py.attr("File")(infn, "r");
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError)) throw;
            return;
        }
        RowLayout layout{path, line, {}};
        const char *scalar = nullptr;  // the first row dataset that holds a single value, no rows
        try {
            for (const char *k : kAppendKeys) {
                if (!holds(input, py::str(k))) {
                    layout.sizes.clear();
                    break;
                }
                const py::tuple shape = input[py::str(k)].attr("shape");
                if (shape.empty() && !scalar) scalar = k;
                std::vector<py::ssize_t> sizes;
                for (std::size_t i = 1; i < shape.size(); ++i) sizes.push_back(shape[i].cast<py::ssize_t>());
                layout.sizes.push_back(std::move(sizes));
            }
        } catch (...) {
            close_quietly(input);
            throw;
        }
        close_quietly(input);
        if (layout.sizes.empty()) continue;  // skipped by the merge
        if (scalar)
            zp::exit_with_error("the input file " + path + " (line " + std::to_string(line) + " of " + text(fof) +
                                ") holds " + scalar +
                                " as a scalar dataset, not as rows: the files to merge are the feature runner's, "
                                "whose row datasets hold one row per window");
        if (!first) {
            first = std::move(layout);
            continue;
        }
        for (std::size_t i = 0; i < layout.sizes.size(); ++i) {
            if (layout.sizes[i] == first->sizes[i]) continue;
            zp::exit_with_error("the input file " + path + " (line " + std::to_string(line) + " of " + text(fof) +
                                ") does not match " + first->path + " (line " + std::to_string(first->line) +
                                "): " + layout_difference(kAppendKeys[i], layout.sizes[i], first->sizes[i], first->path) +
                                "; the files to merge must be made with the same window length and encoder settings");
        }
    }
}

class Merge {
public:
    explicit Merge(py::module_ &m) : m_(m) {}

    void run() {
        // 1: the command line, read before the libraries of the merge load: --help, an option
        // error and a list file that cannot be read wait for none of them
        py::module_ argparse = zentra::py::import_module("argparse");
        set("argparse", argparse);
        py::object parser = zp::feature_file_merge_parser();
        set("parser", parser);
        py::object args = parser.attr("parse_args")();
        set("args", args);
        py::object poolfn = args.attr("outfn"), fof = args.attr("foffn");
        set("poolfn", poolfn);
        set("fof", fof);
        zp::check_output_file(poolfn, "the pool");

        // 2: the list file, read whole before the output is touched
        py::list lines;
        try {
            py::object f = zentra::py::import_module("builtins").attr("open")(fof, "rt");
            set("f", f);
            try {
                lines = f.attr("readlines")();
            } catch (...) {
                close_quietly(f);
                throw;
            }
            f.attr("close")();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError) && !e.matches(PyExc_UnicodeError)) throw;
            zp::exit_with_error("cannot read the list file " + text(fof) + ": " + zp::file_error_reason(e));
        }
        py::list foflst;
        for (py::handle line : lines) foflst.append(line.attr("strip")());
        set("foflst", foflst);
        if (py::len(foflst) == 0) zp::exit_with_error("the list file " + text(fof) + " names no input file");

        py::module_ h5py = zentra::py::import_module("h5py");
        py::module_ pickle = zentra::py::import_module("pickle");
        py::module_ np = zentra::py::import_module("numpy");
        set("h5py", h5py);
        set("pickle", pickle);
        set("np", np);
        py::list append_keys = text_list(kAppendKeys), collateral_keys = text_list(kCollateralKeys);
        set("append_keys", append_keys);
        set("collateral_keys", collateral_keys);
        require_one_layout(h5py, foflst, fof);

        // 3 to 5: the run state and the output, a temporary file that takes the pool's place once
        // the merge is complete (zp::write_replacing_path)
        set("first", py::bool_(true));
        py::dict D_collateral;
        set("D_collateral", D_collateral);
        py::list skipped;
        zp::on_output_error(poolfn, "the pool", [&] {
            zp::write_replacing_path(poolfn, [&](py::handle tmp) {
                py::object of = h5py.attr("File")(tmp, "w");
                set("of", of);
                py::object input = py::none();
                try {
                    for (py::handle k : collateral_keys) {
                        set("k", k);
                        D_collateral[k] = py::list();
                    }
                    // 6: the inputs, in list order
                    bool first = true;
                    std::size_t line = 0;
                    for (py::handle infn : foflst) {
                        ++line;
                        set("infn", infn);
                        input = open_input(h5py, infn, line, fof);
                        set("f", input);
                        bool skip = false;
                        set("skip", py::bool_(false));
                        for (py::handle k : append_keys) {
                            set("k", k);
                            if (!holds(input, k)) {
                                say(py::str("WARN: Skipping {} due to missing key {}").format(infn, k));
                                skip = true;
                                set("skip", py::bool_(true));
                                break;
                            }
                        }
                        if (skip) {
                            skipped.append(infn);
                            py::object done = input;
                            input = py::none();
                            done.attr("close")();
                            continue;
                        }
                        say(percent("INFO: Processing input file %s", infn));
                        for (py::handle k : collateral_keys) {
                            set("k", k);
                            if (!holds(input, k)) continue;
                            py::object raw = input[k][py::tuple()];
                            D_collateral[k].attr("append")(
                                pickle.attr("loads")(np.attr("asarray")(raw).attr("tobytes")()));
                        }
                        if (first) {
                            for (py::handle k : input.attr("keys")()) {
                                set("k", k);
                                py::object ds = input[k];
                                if (append_keys.contains(k)) {
                                    py::tuple shape = ds.attr("shape");
                                    py::object maxshape =
                                        zp::py_add(py::make_tuple(py::none()), shape[py::slice(1, py::len(shape), 1)]);
                                    of.attr("create_dataset")(k, py::arg("data") = ds[py::tuple()],
                                                              py::arg("maxshape") = maxshape);
                                } else if (!collateral_keys.contains(k)) {
                                    of.attr("create_dataset")(k, py::arg("data") = ds[py::tuple()],
                                                              py::arg("dtype") = ds.attr("dtype"));
                                }
                            }
                            first = false;
                            set("first", py::bool_(false));
                        } else {
                            for (py::handle k : append_keys) {
                                set("k", k);
                                py::object out = of[k], in = input[k];
                                const py::ssize_t rows = py::tuple(out.attr("shape"))[0].cast<py::ssize_t>();
                                const py::ssize_t more = py::tuple(in.attr("shape"))[0].cast<py::ssize_t>();
                                out.attr("resize")(rows + more, py::arg("axis") = 0);
                                out[py::slice(rows, rows + more, 1)] = in[py::tuple()];
                            }
                        }
                        py::object done = input;
                        input = py::none();
                        done.attr("close")();
                    }
                    if (first)
                        zp::exit_with_error("no input file of " + text(fof) +
                                            " holds the six row datasets (X_train, X_dev, X_test, Y_train, Y_dev, "
                                            "Y_test): no pool written");
                    // 7: the joined information entries; a key without content is reported and passed
                    for (py::handle k : collateral_keys) {
                        set("k", k);
                        py::list parts = D_collateral[k];
                        if (py::len(parts) == 0) {
                            say(percent("WARN: Could not find any content for collateral info key=%s SKIPPING (check "
                                        "the source files)",
                                        k));
                            continue;
                        }
                        py::object newd = np.attr("concatenate")(parts, py::arg("axis") = 0);
                        set("newd", newd);
                        py::object xaux =
                            np.attr("frombuffer")(pickle.attr("dumps")(newd), py::arg("dtype") = np.attr("uint8"));
                        set("xaux", xaux);
                        of.attr("create_dataset")(k, py::arg("data") = xaux);
                    }
                    // 8: the report; the pool takes the target's place once closed
                    say(percent("INFO: Created a pool file with X_train shape=%s",
                                py::tuple(of["X_train"].attr("shape"))));
                } catch (...) {
                    close_quietly(input);
                    close_quietly(of);
                    throw;
                }
                of.attr("close")();
            });
        });
        // 9: the inputs left out
        if (py::len(skipped) > 0) {
            const std::size_t merged = py::len(foflst) - py::len(skipped);
            zp::warn(std::to_string(py::len(skipped)) + " of " + std::to_string(py::len(foflst)) +
                     " input files skipped for a missing row dataset (" + text(py::str(", ").attr("join")(skipped)) +
                     "); the pool holds the rows of the other " + std::to_string(merged));
        }
    }

private:
    void set(const char *name, const py::handle &value) { m_.attr(name) = value; }

    py::module_ &m_;
};

void module_body(py::module_ &m) {
    m.doc() = "Feature file merger: pools the alert feature files listed in a file (-i) into one HDF5 file (-o). "
              "Loading the module runs the merge on sys.argv; its launcher is zentra-feature-file-merge.";
    // Loaded by its file name: the package module runs the merge and this one takes its names.
    if (py::str(kBareName).equal(m.attr("__name__"))) {
        zp::alias_bare_name(m, kBareName, kFullName);
        return;
    }
    Merge(m).run();
    // The bare name is given to the module only once its run is through.
    zp::alias_bare_name(m, kBareName, kFullName);
}

}  // namespace

// The module's entry point: as ZENTRA_MODULE, except that an error of the run (the parser's exit
// for a usage error included) reaches the importer as it is, not wrapped in an ImportError: the
// module body is the program and its launcher reports that error.
ZENTRA_MODULE_ENTRY(module_body, [] { return true; }, true)
