// Packaging of a trained sequence autoencoder for the run-time embedding servers: the
// checkpoint files and the encoder dictionaries are copied into one package directory and a
// config.json with the server's constructor settings is written beside them.  The module is
// also the packaging program (build/bin/zentra-embedder-packaging runs `_command_line`).
#include <string>
#include <vector>

#include "zentra/domain/autoencoder_models.hpp"
#include "zentra/py/command_line.hpp"
#include "zentra/py/builder.hpp"
#include "zentra/domain/embedding_servers.hpp"
#include "zentra/py/errors.hpp"
#include "zentra/py/interrupts.hpp"
#include "zentra/py/libs.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/replace_file.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

constexpr const char *kPackage = "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline";

const zp::LazyModule kOs{"os"};
const zp::LazyModule kShutil{"shutil"};
const zp::LazyModule kJson{"json"};
const zp::LazyModule kH5py{"h5py"};

py::object os_path() { return kOs().attr("path"); }

using zp::text;

// Removing a directory is what `force` asks for; the places whose loss would take far more
// than a package with them are refused: the file-system root, the home directory, and the
// working directory or any directory above it.
void refuse_dangerous_removal(py::handle package_dir) {
    py::object path = os_path();
    const std::string target = text(path.attr("realpath")(package_dir));
    const std::string sep = text(kOs().attr("sep"));
    const std::string home = text(path.attr("realpath")(path.attr("expanduser")("~")));
    const std::string cwd = text(path.attr("realpath")(kOs().attr("getcwd")()));
    const bool above_cwd = cwd == target || cwd.rfind(target == sep ? target : target + sep, 0) == 0;
    if (target == sep || target == home || above_cwd)
        zp::raise(PyExc_ValueError, "ERROR: Refusing to remove \"" + text(package_dir) +
                              "\": it is the file-system root, the home directory or the working directory "
                              "or one above it.");
}

// Step 1: an occupied package directory is refused, or removed under `force`.
void clear_package_dir(py::handle package_dir, bool force) {
    if (!os_path().attr("exists")(package_dir).cast<bool>()) return;
    if (py::len(kOs().attr("listdir")(package_dir)) == 0) return;
    if (!force)
        zp::raise(PyExc_RuntimeError, "ERROR: Package directory \"" + text(package_dir) +
                                "\" already exists and is not empty. (Use \"-f\" to force)");
    refuse_dangerous_removal(package_dir);
    py::print("WARN: Package directory \"" + text(package_dir) + "\" already exists and is not empty. REMOVING! (-f)");
    kShutil().attr("rmtree")(package_dir);
}

// "./" and the last component of the normalised package path.
py::str publish_dir(py::handle package_dir) {
    py::object sep = kOs().attr("sep");
    py::list parts = os_path().attr("normpath")(package_dir).attr("split")(sep);
    return py::str(std::string(".") + text(sep) + text(parts[py::len(parts) - 1]));
}

// Steps 5 to 7: the window length and the decoded descriptor from the feature file.
std::pair<py::object, py::object> read_feature_file(py::module_ &m, py::handle feafn) {
    py::object x_key = m.attr("TRAINSET_X_KEY");
    py::object descr_key = m.attr("TRAINSET_DESCR_KEY");
    py::object file = kH5py().attr("File")(feafn, "r");
    py::object shape, descr;
    try {
        zp::check_assertion(file.attr("__contains__")(x_key).cast<bool>());
        shape = file[x_key].attr("shape");
        py::object raw = file[descr_key][py::tuple()];
        if (py::isinstance<py::bytes>(raw)) raw = raw.attr("decode")("utf-8");
        descr = kJson().attr("loads")(raw);
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return {shape, descr};
}

// Step 10: the files of one checkpoint, that is the entries of its directory named by the
// prefix alone or by the prefix and an extension ("<prefix>.index", "<prefix>.meta", ...),
// in the order of the directory listing.  Nothing matching is an error: a package without
// weights cannot serve.
py::list checkpoint_files(py::handle modelfn, py::handle mdldir, py::handle mdlbasefn) {
    const std::string base = text(mdlbasefn);
    py::object listed_dir = py::len(mdldir) == 0 ? py::object(py::str(".")) : py::reinterpret_borrow<py::object>(mdldir);
    py::list matches;
    for (py::handle entry : kOs().attr("listdir")(listed_dir)) {
        const std::string name = text(entry);
        if (base.empty() || name.rfind(base, 0) != 0) continue;
        if (name.size() != base.size() && name[base.size()] != '.') continue;
        matches.append(os_path().attr("join")(mdldir, entry));
    }
    if (py::len(matches) == 0)
        zp::raise(PyExc_RuntimeError, "ERROR: No model files match the checkpoint prefix \"" + text(modelfn) + "\"");
    return matches;
}

// What the packaging writes: its files and the directories it makes (deepest first), taken back
// by an interrupted run.
using Written = zp::TakenBack;

// Steps 2 to 12; `written` collects each file of the package before it is written.
void fill_package(py::module_ &m, py::object package_dir, py::object feafn, py::object modelfn,
                  py::object num_layers, py::object cell_size, py::object l2_weight, py::object encoder_version,
                  py::object time_resolution, py::object dicts_fn, py::object timefield, Written &written);

py::object assemble(py::module_ &m, py::object package_dir, py::object feafn, py::object modelfn,
                    py::object num_layers, py::object cell_size, py::object l2_weight, py::object encoder_version,
                    py::object time_resolution, py::object dicts_fn, py::object timefield, bool force) {
    clear_package_dir(package_dir, force);
    Written written;
    written.remove_directories(zp::missing_directories(package_dir));
    // print() of the message, which ends in a blank, and the path: two blanks between them.
    py::print("INFO: Creating target directory:  " + text(package_dir));
    // an interrupted packaging (Ctrl-C, SIGTERM) removes what it wrote, whatever moment the interrupt
    // came at: the files it copied (a copy cut short included) and the directories it made (one that
    // holds something else by then stays)
    zp::on_interrupt(
        [&] {
            kOs().attr("makedirs")(package_dir, py::arg("exist_ok") = true);
            fill_package(m, package_dir, feafn, modelfn, num_layers, cell_size, l2_weight, encoder_version,
                         time_resolution, dicts_fn, timefield, written);
        },
        [&] { written.take_back(); });
    return py::none();
}

void fill_package(py::module_ &m, py::object package_dir, py::object feafn, py::object modelfn,
                  py::object num_layers, py::object cell_size, py::object l2_weight, py::object encoder_version,
                  py::object time_resolution, py::object dicts_fn, py::object timefield, Written &written) {
    py::object path = os_path();
    py::str publish = publish_dir(package_dir);
    std::string infostr;

    py::print("INFO: Reading feature file:  " + text(feafn));
    auto [trshape, descr] = read_feature_file(m, feafn);
    const auto fea_dim = py::len(descr);
    py::object seq_len = trshape[py::int_(1)];
    py::print("INFO: Determined seq_len=" + text(seq_len) + ", fea_dim=" + std::to_string(fea_dim) +
              ", and descr=" + text(py::repr(descr)));

    py::tuple model_split = path.attr("split")(modelfn);
    py::print("INFO: Copying model files...");
    for (py::handle match : checkpoint_files(modelfn, model_split[0], model_split[1])) {
        py::print("INFO:\t\t" + text(match) + " --> " + text(package_dir));
        written.remove_file(zp::system_path(path.attr("join")(package_dir, path.attr("basename")(match))));
        kShutil().attr("copy2")(match, package_dir);
    }
    py::object newmodelfn = path.attr("join")(publish, model_split[1]);
    infostr += "Original model location: " + text(modelfn) + "; ";

    py::tuple dicts_split = path.attr("split")(dicts_fn);
    py::print("INFO: Copying dict file...");
    py::print("INFO:\t\t" + text(dicts_split[1]) + " --> " + text(package_dir));
    written.remove_file(zp::system_path(path.attr("join")(package_dir, dicts_split[1])));
    kShutil().attr("copy2")(dicts_fn, package_dir);
    py::object newdictsfn = path.attr("join")(publish, dicts_split[1]);
    infostr += "Original dictsfn location: " + text(dicts_fn) + "; ";
    infostr += "Original feature file location: " + text(feafn) + "; ";

    py::dict config;
    config["modelfn"] = newmodelfn;
    config["num_layers"] = num_layers;
    config["cell_size"] = cell_size;
    config["seq_length"] = seq_len;
    config["l2_weight"] = l2_weight;
    config["fea_dim"] = py::int_(fea_dim);
    config["encoder_version"] = encoder_version;
    config["timefield"] = timefield;
    config["fea_descr"] = descr;
    config["time_resolution"] = time_resolution;
    config["dicts_fn"] = newdictsfn;
    config["origin_info"] = py::str(infostr);
    // Encoded before anything is written, so a value without a JSON form leaves no file.
    py::bytes body = kJson().attr("dumps")(config, py::arg("indent") = 4).attr("encode")("ascii");
    zp::write_replacing(path.attr("join")(package_dir, "config.json"),
                        [&](py::handle raw) { raw.attr("write")(body); });
}

struct Option {
    const char *name;
    const char *dest;
    const char *metavar;
    const char *help;
};

constexpr Option kOptions[] = {
    {"packdir", "package_dir", "<dir>", "Directory to package all files (will be created, must not be occupied). "},
    {"feafn", "feafn", "<fn>", "H5 feature file used to train the model (will not be packaged, used for info)"},
    {"modelfn", "modelfn", "<fn>",
     "TF Model to use. This is a checkpoint base name excluding the extension.(Ex.: \"path/checkpoints-3999\" "
     "which matches three files (.index, .meta, .data)"},
    {"num_layers", "num_layers", "<int>", "Number of LSTM layers in the model."},
    {"cell_size", "cell_size", "<int>", "LSTM cell size of the trained model."},
    {"l2_weight", "l2_weight", "<float>", "L2 penalty used to train the model."},
    {"encoder_version", "encoder_version", "<str>",
     "Version of the feature encoder. Value of the -v option used with the trainer."},
    {"time_resolution", "time_resolution", "<int>", "Duration of one time step in seconds (as used in training)."},
    {"dicts_fn", "dicts_fn", "<fn>", "Dicts file created by the trainer (usually named <hdf5feafile>.dicts.json)"},
    {"timefield", "timefield", "<str>", "Field/key name used to retrieve timestamp from alert file (Ex. 'updateTime')"},
};

// The packaging program's parser.
py::object make_parser() {
    py::object parser = zentra::py::import_module("argparse").attr("ArgumentParser")(
        py::arg("description") = "Autoencoder Model Packager ");
    for (const Option &o : kOptions)
        parser.attr("add_argument")(std::string("-") + o.name, std::string("--") + o.name, py::arg("dest") = o.dest,
                                    py::arg("required") = true, py::arg("metavar") = o.metavar,
                                    py::arg("help") = o.help);
    parser.attr("add_argument")("-f", "--force", py::arg("dest") = "force", py::arg("action") = "store_true",
                                py::arg("help") = "Forces overwriting existing directories.");
    return parser;
}

// The packaging program: parse (unless `options` were read), convert the numbers, assemble, report.
py::object command_line(py::module_ &m, py::object argv, py::object options) {
    py::object args = zp::command_line_options(make_parser, argv, options);
    py::object builtins = zentra::py::import_module("builtins");
    py::object num_layers = builtins.attr("int")(args.attr("num_layers"));
    py::object cell_size = builtins.attr("int")(args.attr("cell_size"));
    py::object l2_weight = builtins.attr("float")(args.attr("l2_weight"));
    py::object time_resolution = builtins.attr("int")(args.attr("time_resolution"));
    assemble(m, args.attr("package_dir"), args.attr("feafn"), args.attr("modelfn"), num_layers, cell_size, l2_weight,
             args.attr("encoder_version"), time_resolution, args.attr("dicts_fn"), args.attr("timefield"),
             args.attr("force").cast<bool>());
    py::print("INFO: Packaging completed successfully. Package directory: " + text(args.attr("package_dir")));
    return py::none();
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Packages the model files and configuration an embedding server of the incident-alert pipeline needs.";
    if (zp::alias_bare_name(m, "embedder_packaging", std::string(kPackage) + ".embedder_packaging")) return;
    py::module_ runner = zentra::py::import_module((std::string(kPackage) + ".alert_features_runner").c_str());
    m.attr("TRAINSET_X_KEY") = runner.attr("TRAINSET_X_KEY");
    m.attr("TRAINSET_DESCR_KEY") = runner.attr("TRAINSET_DESCR_KEY");

    zp::def(
        m, "assemble_config_and_package_all",
        "(package_dir, feafn, modelfn, num_layers, cell_size, l2_weight, encoder_version, time_resolution, "
        "dicts_fn, timefield, force=False)",
        [m](py::object package_dir, py::object feafn, py::object modelfn, py::object num_layers, py::object cell_size,
            py::object l2_weight, py::object encoder_version, py::object time_resolution, py::object dicts_fn,
            py::object timefield, py::object force) mutable {
            return assemble(m, package_dir, feafn, modelfn, num_layers, cell_size, l2_weight, encoder_version,
                            time_resolution, dicts_fn, timefield, py::bool_(force).cast<bool>());
        },
        "Copies the checkpoint files named by the prefix `modelfn` and the dictionaries file into `package_dir` "
        "and writes its config.json (the windowed embedding server's settings and `origin_info`); an occupied "
        "directory is refused unless `force`, which removes it first.");
    zp::def(
        m, "_command_line", "(argv=None, options=None)",
        [m](py::object argv, py::object options) mutable { return command_line(m, argv, options); },
        "The packaging program on `argv` (the process arguments without the program name; None reads sys.argv), "
        "or on the `options` that `_read_command_line` read.");
    zp::def_read_command_line(m, make_parser);
}
