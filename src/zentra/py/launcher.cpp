#include "zentra/py/launcher.hpp"

#include <pybind11/embed.h>

#include <climits>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace zentra::py {

namespace {
std::string package_dir() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return {};
    std::string exe(buf, static_cast<size_t>(n));
    auto slash = exe.rfind('/');
    std::string bin = exe.substr(0, slash);
    auto up = bin.rfind('/');
    return bin.substr(0, up) + "/python";
}
}  // namespace

int launch(int argc, char **argv, const std::function<int(py::list)> &body) {
    py::scoped_interpreter interpreter;
    try {
        py::module_ sys = py::module_::import("sys");
        std::string dir = package_dir();
        if (!dir.empty()) sys.attr("path").attr("insert")(0, dir);
        // Worker processes (multiprocessing, joblib) start sys.executable: make it the
        // interpreter whose library runs here, not the first python3 on PATH.
        py::module_ os = py::module_::import("os");
        py::object version = sys.attr("version_info");
        py::object python = os.attr("path").attr("join")(
            sys.attr("base_exec_prefix"), "bin",
            py::str("python{}.{}").format(version.attr("major"), version.attr("minor")));
        if (os.attr("access")(python, os.attr("X_OK")).cast<bool>()) {
            sys.attr("executable") = python;
            sys.attr("_base_executable") = python;
        }
        py::list args;
        for (int i = 0; i < argc; ++i) args.append(py::str(argv[i]));
        sys.attr("argv") = args;
        int rc = body(args);
        py::module_::import("sys").attr("stdout").attr("flush")();
        return rc;
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_SystemExit)) {
            py::object code = e.value().attr("code");
            if (code.is_none()) return 0;
            if (py::isinstance<py::int_>(code)) return code.cast<int>();
            std::fprintf(stderr, "%s\n", py::str(code).cast<std::string>().c_str());
            return 1;
        }
        e.restore();
        PyErr_Print();
        return 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
}

}  // namespace zentra::py
