// The feature file merger of the incident example: alert feature files listed one per line in
// a list file are pooled into one feature file (their row datasets one after another, their
// per-window information joined, every other dataset from the first merged file).
//
// The module body is the program: loading the module parses the process's command line
// (sys.argv; the launcher zentra-feature-file-merge sets it) and merges.  Every value of the run
// is a module attribute under its name.
//
// The pool is written to a new file beside the output path and moved over it once complete, so a
// failed merge leaves the earlier file (or none) in place.  A collateral key without content is
// skipped with its warning and the next key is still written.  The "info" datasets are pickles:
// trusted files only.
#include <string>

#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

const char *const kAppendKeys[] = {"X_train", "X_dev", "X_test", "Y_train", "Y_dev", "Y_test"};
const char *const kCollateralKeys[] = {"trainset_info", "devset_info", "testset_info"};

std::string text(py::handle obj) { return py::str(obj).cast<std::string>(); }


// Rows of one input appended to the pooled row datasets.
void grow(py::handle of, py::handle f) {
    for (const char *key : kAppendKeys) {
        py::object out = of[py::str(key)], in = f[py::str(key)];
        const py::ssize_t m = out.attr("shape")[py::int_(0)].cast<py::ssize_t>();
        const py::ssize_t n = in.attr("shape")[py::int_(0)].cast<py::ssize_t>();
        if (n == 0) continue;
        out.attr("resize")(m + n, py::arg("axis") = 0);
        out[py::slice(m, m + n, 1)] = in[py::tuple()];
    }
}

bool contains_key(py::handle file, const char *key) { return zp::contains(file, py::str(key)); }

void merge(py::module_ &m) {
    auto set = [&](const char *name, py::handle value) { m.attr(name) = value; };
    py::module_ h5py = py::module_::import("h5py");
    py::module_ pickle = py::module_::import("pickle");
    py::module_ np = py::module_::import("numpy");
    py::module_ os = py::module_::import("os");
    py::object builtins = py::module_::import("builtins");
    set("h5py", h5py);
    set("pickle", pickle);
    set("np", np);

    py::list append_keys, collateral_keys;
    for (const char *k : kAppendKeys) append_keys.append(py::str(k));
    for (const char *k : kCollateralKeys) collateral_keys.append(py::str(k));
    set("append_keys", append_keys);
    set("collateral_keys", collateral_keys);

    py::object parser = py::module_::import("argparse").attr("ArgumentParser")(
        py::arg("description") = "Merge multiple fea files");
    parser.attr("add_argument")("-i", "--inFof", py::arg("dest") = "foffn", py::arg("required") = true,
                                py::arg("metavar") = "<fof>", py::arg("help") = "List of files (fof) to be merged");
    parser.attr("add_argument")("-o", "--o", py::arg("dest") = "outfn", py::arg("required") = true,
                                py::arg("metavar") = "<outfn>", py::arg("help") = "Output file in hdf5 format.");
    set("parser", parser);
    py::object args = parser.attr("parse_args")();
    set("args", args);
    py::object poolfn = args.attr("outfn"), fof = args.attr("foffn");
    set("poolfn", poolfn);
    set("fof", fof);

    py::list foflst;
    {
        py::object f = builtins.attr("open")(fof, "rt");
        set("f", f);
        py::list lines;
        try {
            lines = f.attr("readlines")().cast<py::list>();
        } catch (...) {
            f.attr("close")();
            throw;
        }
        f.attr("close")();
        for (py::handle line : lines) foflst.append(line.attr("strip")());
    }
    set("foflst", foflst);
    bool first = true;
    set("first", py::bool_(first));
    py::dict D_collateral;
    set("D_collateral", D_collateral);

    // The pool is built in a new file beside the target.
    py::object path = os.attr("path");
    py::object target = path.attr("abspath")(poolfn);
    py::object fd_tmp = py::module_::import("tempfile").attr("mkstemp")(
        py::arg("dir") = path.attr("dirname")(target),
        py::arg("prefix") = py::str("." + text(path.attr("basename")(target)) + "."), py::arg("suffix") = ".tmp");
    os.attr("close")(fd_tmp[py::int_(0)]);
    py::object tmpfn = fd_tmp[py::int_(1)];
    py::object of;
    try {
        of = h5py.attr("File")(tmpfn, "w");
        set("of", of);
        for (py::handle k : collateral_keys) D_collateral[k] = py::list();
        for (py::handle infn : foflst) {
            set("infn", infn);
            py::object f = h5py.attr("File")(infn, "r");
            set("f", f);
            try {
                bool skip = false;
                set("skip", py::bool_(skip));
                for (const char *k : kAppendKeys) {
                    if (!contains_key(f, k)) {
                        py::print("WARN: Skipping " + text(infn) + " due to missing key " + k);
                        skip = true;
                        set("skip", py::bool_(skip));
                        break;
                    }
                }
                if (!skip) {
                    py::print("INFO: Processing input file " + text(infn));
                    for (py::handle k : collateral_keys) {
                        set("k", k);
                        if (!zp::contains(f, k)) continue;
                        py::object raw = np.attr("asarray")(f[k][py::tuple()]).attr("tobytes")();
                        D_collateral[k].attr("append")(pickle.attr("loads")(raw));
                    }
                    if (first) {
                        for (py::handle name : f.attr("keys")()) {
                            set("k", name);
                            py::object ds = f[name];
                            py::object data = ds[py::tuple()];
                            if (zp::contains(append_keys, name)) {
                                py::list maxshape;
                                maxshape.append(py::none());
                                py::tuple shape = ds.attr("shape");
                                for (std::size_t i = 1; i < py::len(shape); ++i) maxshape.append(shape[i]);
                                of.attr("create_dataset")(name, py::arg("data") = data,
                                                          py::arg("maxshape") = py::tuple(maxshape));
                            } else if (!zp::contains(collateral_keys, name)) {
                                of.attr("create_dataset")(name, py::arg("data") = data,
                                                          py::arg("dtype") = ds.attr("dtype"));
                            }
                        }
                        first = false;
                        set("first", py::bool_(first));
                    } else {
                        grow(of, f);
                    }
                }
            } catch (...) {
                f.attr("close")();
                throw;
            }
            f.attr("close")();
        }
        for (py::handle k : collateral_keys) {
            set("k", k);
            py::list objs = D_collateral[k];
            if (py::len(objs) == 0) {
                py::print("WARN: Could not find any content for collateral info key=" + text(k) +
                          " SKIPPING (check the source files)");
                continue;
            }
            py::object newd = np.attr("concatenate")(objs, py::arg("axis") = 0);
            set("newd", newd);
            py::object xaux = np.attr("frombuffer")(pickle.attr("dumps")(newd), py::arg("dtype") = np.attr("uint8"));
            set("xaux", xaux);
            of.attr("create_dataset")(k, py::arg("data") = xaux);
        }
        py::print("INFO: Created a pool file with X_train shape=" +
                  text(py::repr(py::tuple(of[py::str("X_train")].attr("shape")))));
        of.attr("close")();
        os.attr("replace")(tmpfn, target);
    } catch (...) {
        if (of) of.attr("close")();
        if (zp::py_truth(path.attr("exists")(tmpfn))) os.attr("remove")(tmpfn);
        throw;
    }
}

::pybind11::module_::module_def module_def;

}  // namespace

// The module's entry point: as ZENTRA_MODULE, except that an error of the merge (a usage error's
// SystemExit included) reaches the importer as it is, not wrapped in an ImportError.
PYBIND11_PLUGIN_IMPL(feature_file_merge_runner) {
    PYBIND11_CHECK_PYTHON_VERSION
    PYBIND11_ENSURE_INTERNALS_READY
    auto m = py::module_::create_extension_module("feature_file_merge_runner", nullptr, &module_def);
    try {
        py::options options;
        options.disable_function_signatures();
        zp::detail::prepare_module(m);
        m.doc() = "Feature file merger: pools the alert feature files listed in a list file into one feature file. "
                  "Loading the module runs the merge on the process's command line.";
        merge(m);
        return m.ptr();
    } catch (py::error_already_set &e) {
        e.restore();
        return nullptr;
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_ImportError, e.what());
        return nullptr;
    }
}
