#include "zentra/py/launcher.hpp"

#include <pybind11/embed.h>

#include <climits>
#include <cstdio>
#include <cstring>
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

std::string program_name(const std::string &argv0) {
    auto slash = argv0.rfind('/');
    return slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
}

int failure(const std::string &argv0, const std::string &message) {
    std::fprintf(stderr, "%s: error: %s\n", program_name(argv0).c_str(), message.c_str());
    return 1;
}

std::optional<int> usage(int argc, char **argv, const char *help, std::size_t min_positional,
                         std::size_t max_positional) {
    const std::string program = program_name(argc > 0 ? argv[0] : "");
    const char *end_of_line = std::strchr(help, '\n');
    const std::string usage_line = end_of_line ? std::string(help, end_of_line) : std::string(help);
    auto refuse = [&](const std::string &what) {
        std::fprintf(stderr, "%s\n%s: error: %s\n", usage_line.c_str(), program.c_str(), what.c_str());
        return 2;
    };
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            std::fputs(help, stdout);
            if (*help == '\0' || help[std::strlen(help) - 1] != '\n') std::fputc('\n', stdout);
            return 0;
        }
    std::size_t positional = 0;
    std::string extra;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-' && argv[i][1] != '\0') return refuse(std::string("unrecognized option: ") + argv[i]);
        if (++positional > max_positional) extra += (extra.empty() ? "" : " ") + std::string(argv[i]);
    }
    if (!extra.empty()) return refuse("unrecognized arguments: " + extra);
    if (positional < min_positional)
        return refuse("expected " + std::string(min_positional < max_positional ? "at least " : "") +
                      std::to_string(min_positional) + " argument" + (min_positional == 1 ? "" : "s") + ", got " +
                      std::to_string(positional));
    return std::nullopt;
}

}  // namespace zentra::py
