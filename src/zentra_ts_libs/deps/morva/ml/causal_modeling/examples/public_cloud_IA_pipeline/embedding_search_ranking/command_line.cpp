// The command line that builds the embedding database of an alert file with a packaged
// embedding model and writes it to a cache file (run by build/bin/zentra-embedding-cache).
#include "embedding_search_ranking.hpp"
#include "zentra/domain/embedding_servers.hpp"
#include "zentra/py/command_line.hpp"
#include "zentra/py/option_help.hpp"
#include "zentra/py/program_errors.hpp"

namespace esr {

namespace {

// Goes through Python's str(), so a path object is named in a message just as a plain string is.
std::string text(py::handle h) { return py::str(h).cast<std::string>(); }

// The configuration file read as JSON; a file that cannot be read or is no JSON ends the program
// with one line naming it.
py::object read_config(py::handle fn) {
    // The prefix is built before the file is touched, so a failed open and a failed parse report
    // the same file in the same form.
    const std::string file = "cannot read the package configuration " + text(fn) + ": ";
    py::object f;
    try {
        // An OSError alone becomes the one-line exit; a TypeError for an unusable argument, for
        // instance, travels on as a normal Python exception.
        f = zp::lib::builtins().attr("open")(fn, "rt");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        zp::exit_with_error(file + zp::file_error_reason(e));
    }
    py::object config;
    try {
        config = zentra::py::import_module("json").attr("load")(f);
    } catch (py::error_already_set &e) {
        // no JSON (json.JSONDecodeError), no UTF-8 text (UnicodeDecodeError), a read failure
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OSError)) {
            // There is no `with` block here, so each way out closes the file by hand: the rethrow,
            // the error exit below and the normal return. A new way out needs its own close.
            f.attr("close")();
            throw;
        }
        // Closing comes before the exit call because that call ends the program and nothing after
        // it would run.
        f.attr("close")();
        zp::exit_with_error(file + zp::file_error_reason(e));
    }
    f.attr("close")();
    return config;
}

// Builds a fresh parser on each call. It is handed over as a function, both to command_line and to
// the registration of `_read_command_line`, so the two accept the same options. The `dest` names
// are the attributes command_line reads from the parsed options; renaming one means changing it
// there too.
py::object make_parser() {
    py::object argparse = zentra::py::import_module("argparse");
    py::object p = argparse.attr("ArgumentParser")(
        py::arg("description") = "Generate an alert cache file for IA search & rank runtime.");
    p.attr("add_argument")("-i", "--inFile", py::arg("dest") = "alertfn", py::arg("metavar") = "<json>",
                           py::arg("default") = py::none(), py::arg("required") = true,
                           py::arg("help") = "json file with alerts");
    p.attr("add_argument")("-o", "--outFile", py::arg("dest") = "cachefn", py::arg("metavar") = "<outfn>",
                           py::arg("required") = true,
                           py::arg("help") = "Cache file to be generated. Can be used with runtime for fast loading.");
    p.attr("add_argument")("-config", "--config", py::arg("dest") = "configfn", py::arg("metavar") = "<json>",
                           py::arg("required") = true, py::arg("help") = "Package config file. ");
    p.attr("add_argument")(
        "-filters", "--filters", py::arg("dest") = "staggered_filters", py::arg("metavar") = "<str>",
        py::arg("required") = true,
        py::arg("help") = "Comma-separated filters to stagger alerts by partition (usually by datacenter). "
                          "Filter format: <key>:<value>. Ex.: 'datacenter:east01,datacenter:west02' "
                          "The value can be '' (will do no filtering)");
    // Each default is held once and used both as the option's value and in its help text, so the
    // two cannot drift apart.
    const py::str timefield("updateTime"), alphas("0.1,0.5");
    p.attr("add_argument")("-tfield", "--tfield", py::arg("dest") = "timefield", py::arg("metavar") = "<str>",
                           py::arg("default") = timefield, py::arg("required") = false,
                           py::arg("help") = zp::help_with_default("Key within an alert carrying timestamp", timefield));
    p.attr("add_argument")("-mmd_alphas", "--mmd_alphas", py::arg("dest") = "mmd_alphas",
                           py::arg("metavar") = "<str>", py::arg("default") = alphas, py::arg("required") = false,
                           py::arg("help") = zp::help_with_default("Comma-separated alpha values for the MMD", alphas));
    // No `type` is given, so a supplied value arrives as text and is turned into an integer in
    // command_line; None means the option was left out.
    p.attr("add_argument")("-pca_dim", "--pca_dim", py::arg("dest") = "pca_dim", py::arg("metavar") = "<int>",
                           py::arg("default") = py::none(), py::arg("required") = false,
                           py::arg("help") = "Activates projection PCA.");
    p.attr("add_argument")("-s", "--silent", py::arg("dest") = "silent", py::arg("action") = "store_true",
                           py::arg("default") = false, py::arg("required") = false,
                           py::arg("help") = "Turn off verbosity.");
    return p;
}

// Cheap steps come first: options, configuration and number parsing can each fail before the
// costly database build starts.
void command_line(py::object argv, py::object options) {
    py::module_ self_module = zentra::py::import_module(
        "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline.embedding_search_ranking");
    py::object args = zp::command_line_options(make_parser, argv, options);
    const bool verbose = !zp::py_truth(args.attr("silent"));
    py::object config = read_config(args.attr("configfn"));
    // The configuration is tested against the server class name before the engine is made, so a
    // fault ends the program with its message and no cache file is begun by this call.
    const std::string fault = zp::embedding_config_fault(config, G("RuntimeWindowedAEServer"), args.attr("configfn"));
    if (!fault.empty()) zp::exit_with_error(fault);
    py::list alphas;
    // Python's float() does the parsing after blanks are stripped: "0.1, 0.5" gives [0.1, 0.5]. An
    // empty piece, as in "0.1,", raises ValueError.
    for (py::handle piece : py::iter(args.attr("mmd_alphas").attr("split")(",")))
        alphas.append(py::float_(zentra::py::import_module("builtins").attr("float")(piece.attr("strip")())));
    py::object pca_dim = args.attr("pca_dim");
    // The text "16" becomes the integer 16, while None is passed through unchanged.
    if (!pca_dim.is_none()) pca_dim = zentra::py::import_module("builtins").attr("int")(pca_dim);
    // the database is built and its cache file written as the engine is made
    zp::on_output_error(args.attr("cachefn"), "the cache file", [&] {
        // The class is looked up on the module at call time, and the object it returns is dropped:
        // the cache file is the result that matters here.
        self_module.attr("SearchAndRankWindowedEmbeddings")(
            py::arg("embedding_mdl_config") = config, py::arg("alertfn") = args.attr("alertfn"),
            py::arg("verbose") = verbose, py::arg("mmd_alphas") = alphas,
            py::arg("staggered_filters") = args.attr("staggered_filters"),
            py::arg("emb_database_output_cache_file") = args.attr("cachefn"), py::arg("pca_dim") = pca_dim,
            py::arg("timefield") = args.attr("timefield"));
    });
    // Reached only when the build returned without an exception.
    if (verbose) say(py::str("INFO: Completed."));
}

}  // namespace

// Registers two entry points that belong together: options read by `_read_command_line` can be
// passed to `_command_line` as `options`, and both rest on make_parser.
void define_command_line(py::module_ &m) {
    zp::def(m, "_command_line", "(argv=None, options=None)", command_line,
            "Runs the cache-file command line with the argument list `argv` (None: sys.argv[1:]), or with the "
            "`options` that `_read_command_line` read: builds the database of the alert file with the packaged "
            "model and writes the cache file.");
    zp::def_read_command_line(m, make_parser);
}

}  // namespace esr
