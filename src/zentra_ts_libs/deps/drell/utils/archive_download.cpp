// The distribution archive of one package, fetched by the package installer into a new
// temporary directory.  The access key of an extra index reaches the installer through
// its environment, never its command line; logs and errors show it as "***".
#include <string>
#include <vector>

#include "zentra/py/imports.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/shared_errors.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Validates the package name, builds the installer's argument list twice, once for display and
// once for the child, runs the child with captured output, then accepts its result only if the new
// directory holds exactly one entry that passes the file checks. The two lists differ only when
// both an extra index and a key are given. A failed run is raised again as a new error carrying
// the display list and masked output. Module setup at the end supplies the names that the download
// reads through G.
zp::Globals G;
const zp::LazyModule kOs{"os"};
const zp::LazyModule kSubprocess{"subprocess"};
const zp::LazyAttr kMkdtemp{"tempfile", "mkdtemp"};
const zp::LazyAttr kQuote{"urllib.parse", "quote"};

// `stream` (bytes, str or None) with every form of `key` replaced by "***".
py::object masked(py::object stream, const std::vector<py::object> &forms) {
    // A stream that was not captured stays None, and with no forms the loop leaves the stream as
    // it came.
    if (stream.is_none()) return stream;
    const bool bytes = py::isinstance<py::bytes>(stream);
    for (const py::object &form : forms) {
        // Python's replace needs pattern and replacement of the stream's own type, so both are
        // made bytes for a bytes stream.
        py::object f = bytes ? form.attr("encode")("utf-8") : form;
        py::object star = bytes ? py::object(py::bytes("***")) : py::object(py::str("***"));
        // An empty pattern would match between all characters and scatter stars through the text,
        // so it is skipped.
        if (zp::py_truth(f)) stream = stream.attr("replace")(f, star);
    }
    return stream;
}

std::string bad_entry(py::handle name, const char *why) {
    return "downloaded entry " + std::string(py::repr(name)) + " " + why;
}

// The one downloaded entry must be a regular, non-empty file inside the directory.
void check_archive(py::handle directory, py::handle name, py::handle path) {
    py::object os_path = kOs().attr("path");
    // This test comes before isfile, which follows links and would accept a link to a regular
    // file.
    if (zp::py_truth(os_path.attr("islink")(path))) zp::raise(PyExc_Exception, bad_entry(name, "is a symbolic link, not an archive"));
    if (!zp::py_truth(os_path.attr("isfile")(path))) zp::raise(PyExc_Exception, bad_entry(name, "is not a regular file"));
    if (py::int_(os_path.attr("getsize")(path)).cast<long long>() == 0) zp::raise(PyExc_Exception, bad_entry(name, "is empty"));
    py::object real_dir = os_path.attr("realpath")(directory);
    py::object real = os_path.attr("realpath")(path);
    // Both paths are resolved first, so a temporary directory itself reached through a link still
    // compares equal. commonpath works on whole components: for /t/a and /t/ab/x it gives /t, not
    // /t/a, and the entry is refused.
    py::object common = os_path.attr("commonpath")(py::make_tuple(real_dir, real));
    if (!common.equal(real_dir)) zp::raise(PyExc_Exception, bad_entry(name, "lies outside the download directory"));
}

py::tuple download_archive(py::object package_name, py::object version_filter, py::object extra_index_url,
                           py::object pip_access_key, py::object source_only) {
    py::str name(package_name);
    // With start position 0, rfind can match only at the first character: "-r" is refused, "a-b"
    // passes. The test precedes mkdtemp, so a refused name creates no directory.
    if (name.cast<std::string>().rfind('-', 0) == 0)
        zp::raise(PyExc_ValueError, "package_name must not begin with '-' (it would be read as an installer "
                                    "option): " + std::string(py::repr(package_name)));
    py::object directory = kMkdtemp()();
    py::list shown;  // the installer's argument list as logged and reported
    py::list argv;   // what the child gets: the same without the extra index
    // Appends to both lists at once, keeping options and their values in the same order in each.
    auto both = [&](py::object v) {
        shown.append(v);
        argv.append(v);
    };
    for (const char *a : {"pip", "download", "-d"}) both(py::str(a));
    both(directory);
    both(py::str("--timeout"));
    both(py::str("60"));
    if (zp::py_truth(source_only)) {
        both(py::str("--no-binary"));
        both(py::str(":all:"));
    }
    // Unless both values are truthy, env stays None, secret_forms stays empty and the two lists
    // are equal.
    const bool extra = zp::py_truth(pip_access_key) && zp::py_truth(extra_index_url);
    py::object env = py::none();
    std::vector<py::object> secret_forms;
    if (extra) {
        py::object with_key = py::str("{}/{}").format(extra_index_url, pip_access_key);
        shown.append(py::str("--extra-index-url"));
        shown.append(py::str("{}/{}").format(extra_index_url, "***"));
        // A full copy, because the env argument replaces the child's whole environment, PATH
        // included; writing to the copy leaves this process's environment unchanged.
        env = py::dict(kOs().attr("environ"));
        env[py::str("PIP_EXTRA_INDEX_URL")] = with_key;
        py::str key(pip_access_key);
        // Output may show the key percent-encoded. The empty safe set makes quote encode "/" too,
        // so "a/b" is also masked as "a%2Fb".
        secret_forms = {key, kQuote()(key, py::arg("safe") = "")};
    }
    // Name and filter form one argument: "foo" and "==1.2" give "foo==1.2".
    both(py::str("{}{}").format(package_name, version_filter));
    both(py::str("--no-deps"));
    G("LOGGER").attr("info")("calling pip main with args %s", py::str(" ").attr("join")(shown));

    py::object subprocess = kSubprocess();
    py::object completed;
    try {
        py::dict kw;
        kw["stdout"] = subprocess.attr("PIPE");
        kw["stderr"] = subprocess.attr("PIPE");
        // A non-zero exit status raises CalledProcessError, so the code after the try block sees
        // only status 0.
        kw["check"] = py::bool_(true);
        if (!env.is_none()) kw["env"] = env;
        completed = subprocess.attr("run")(argv, **kw);
    } catch (py::error_already_set &e) {
        // Other errors, such as an installer that cannot be started, pass through unchanged.
        if (!e.matches(subprocess.attr("CalledProcessError"))) throw;
        py::object err = e.value();
        // the command as the argument list reads, the key masked in both captured streams
        zp::raise_from_none(subprocess.attr("CalledProcessError")(err.attr("returncode"), shown,
                                                               py::arg("output") = masked(err.attr("stdout"), secret_forms),
                                                               py::arg("stderr") = masked(err.attr("stderr"), secret_forms)));
    }
    py::object return_code = completed.attr("returncode");
    py::list paths, names;
    // paths and names grow together, so equal indexes describe the same entry.
    for (py::handle entry : kOs().attr("listdir")(directory)) {
        paths.append(G("possibly_unsafe_join")(directory, entry));
        names.append(entry);
    }
    // Zero entries fail here as well as several, which guarantees that index 0 exists below.
    if (paths.size() != 1)
        zp::raise(PyExc_Exception, py::str("unexpected number ({}) of archives downloaded").format(paths.size())
                                       .cast<std::string>());
    check_archive(directory, names[0], paths[0]);
    zp::lib::builtins().attr("print")(py::str("pip downloaded {} with return_code {}").format(paths[0], return_code));
    return py::make_tuple(return_code, paths[0]);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Collection of utility methods for doing pip operations";
    G.bind(m);
    // This import and the LOGGER assignment below provide the two module names that
    // download_archive looks up through G.
    zp::import_names(m, "zentra_ts_libs.deps.drell.utils.file_utils", {"possibly_unsafe_join"});
    m.attr("LOGGER") = zentra::py::import_module("logging").attr("getLogger")(m.attr("__name__"));
    zp::def(m, "download_archive", "(package_name, version_filter, extra_index_url, pip_access_key, source_only)",
            download_archive,
            "download a pip archive\n\n"
            "Runs \"pip download\" (found on PATH, no shell, output captured) into a new temporary directory "
            "and returns (exit status, path of the one archive). With both `extra_index_url` and "
            "`pip_access_key` the installer also reads the index `extra_index_url`/`pip_access_key`, given "
            "through its environment so the key is on no command line; the log and a failed run's error show "
            "the key as ***. `package_name` may not begin with '-'. The one entry must be a regular, "
            "non-empty file. For trusted indexes only: the installer runs the build code of a source "
            "archive to read its metadata, and a same-named package of the default index may win.");
}
