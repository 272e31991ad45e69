// Summary of the incident runner's result files: for every results_*.json of a directory (in
// name order), its task, data centre and best-scored window alerts.
//   zentra-incident-summary <results dir> [<alerts shown per task, default 3>]
// Exit status 0 on success, 1 for a directory that does not exist or a result file that cannot
// be read (a one-line message on standard error), 2 for a usage error, 130 on Ctrl-C,
// 143 on SIGTERM.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "zentra/py/builder.hpp"
#include "zentra/py/launcher.hpp"

namespace py = pybind11;

namespace {

constexpr const char *kHelp =
    "usage: zentra-incident-summary [-h] <results dir> [<alerts per task>]\n"
    "\n"
    "Prints one line per result file (results_*.json, in name order) of zentra-incident-runner:\n"
    "the task's incident, its data centre and its best-scored window alerts.  Exit status 0 on\n"
    "success, 1 when the directory or a result file cannot be read, 2 for a usage error, 130 when\n"
    "interrupted (Ctrl-C), 143 when terminated (SIGTERM).\n"
    "\n"
    "positional arguments:\n"
    "  <results dir>      the runner's output directory (its -outdir)\n"
    "  <alerts per task>  how many of the best-scored alerts each line shows (default 3)\n"
    "\n"
    "options:\n"
    "  -h, --help         show this help message and exit\n";

constexpr std::size_t kMaxShown = 1000000;

std::string text(py::handle h) { return py::str(h).cast<std::string>(); }

// The count of alerts to show: a decimal number of 0 or more, or nothing.
bool read_count(const std::string &s, std::size_t &out) {
    if (s.empty() || s.size() > 7 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    out = std::stoul(s);
    return out <= kMaxShown;
}

std::string reason(py::error_already_set &e) {
    if (e.matches(PyExc_OSError) && !e.value().attr("strerror").is_none()) return text(e.value().attr("strerror"));
    return text(py::type::of(e.value()).attr("__name__")) + ": " + text(e.value());
}

}  // namespace

int main(int argc, char **argv) {
    if (auto status = zentra::py::usage(argc, argv, kHelp, 1, 2)) return *status;
    std::size_t shown = 3;
    if (argc > 2 && !read_count(argv[2], shown)) {
        const std::string usage_line(kHelp, std::strchr(kHelp, '\n'));
        std::fprintf(stderr, "%s\n%s: error: <alerts per task> must be a whole number from 0 to %zu, got '%s'\n",
                     usage_line.c_str(), zentra::py::program_name(argv[0]).c_str(), kMaxShown, argv[2]);
        return 2;
    }
    return zentra::py::launch(argc, argv, {"glob", "json"}, [argv, shown](py::list args) {
        py::module_ glob = zentra::py::import_module("glob"), json = zentra::py::import_module("json"),
                    os = zentra::py::import_module("os");
        py::object builtins = zentra::py::import_module("builtins");
        const std::string dir = text(args[1]);
        if (!os.attr("path").attr("isdir")(args[1]).cast<bool>())
            return zentra::py::failure(argv[0], os.attr("path").attr("exists")(args[1]).cast<bool>()
                                                    ? dir + " is not a directory"
                                                    : "no such directory: " + dir);
        // glob.escape: a directory name with wildcard characters names only itself
        py::list files = builtins.attr("sorted")(
            glob.attr("glob")(os.attr("path").attr("join")(glob.attr("escape")(args[1]), "results_*.json")));
        // every file is read before anything is printed: a file that cannot be read leaves no partial summary
        std::vector<std::string> lines;
        for (py::handle fn : files) {
            std::vector<std::pair<double, std::string>> scores;
            std::string incident, datacenter;
            try {
                py::object f = builtins.attr("open")(fn, "rt");
                py::object R;
                try {
                    R = json.attr("load")(f);
                } catch (...) {
                    f.attr("close")();
                    throw;
                }
                f.attr("close")();
                if (!py::isinstance<py::dict>(R) || !py::isinstance<py::dict>(R["alert_scores"]))
                    return zentra::py::failure(argv[0], "cannot read the result file " + text(fn) +
                                                            ": \"alert_scores\" is not a mapping of alerts to scores");
                for (auto kv : py::reinterpret_borrow<py::dict>(R["alert_scores"]))
                    scores.emplace_back(kv.second.cast<double>(), text(kv.first));
                incident = text(R["incident_id"]);
                datacenter = text(R["datacenter"]);
            } catch (py::error_already_set &e) {
                if (!(e.matches(PyExc_OSError) || e.matches(PyExc_ValueError) || e.matches(PyExc_KeyError) ||
                      e.matches(PyExc_TypeError)))
                    throw;
                return zentra::py::failure(argv[0], "cannot read the result file " + text(fn) + ": " + reason(e));
            } catch (const py::cast_error &) {
                return zentra::py::failure(argv[0], "cannot read the result file " + text(fn) +
                                                        ": a score of \"alert_scores\" is not a number");
            }
            // NaN last, then by descending score
            std::stable_sort(scores.begin(), scores.end(), [](const auto &a, const auto &b) {
                if (a.first != a.first) return false;
                if (b.first != b.first) return true;
                return a.first > b.first;
            });
            std::string best;
            for (std::size_t i = 0; i < std::min(shown, scores.size()); ++i) {
                char buf[64];
                std::snprintf(buf, sizeof buf, "%.3f", scores[i].first);
                best += (i ? ", " : "") + scores[i].second + " (" + buf + ")";
            }
            lines.push_back("  " + incident + " @ " + datacenter + ": " + std::to_string(scores.size()) +
                            " window alerts; best scored: " + best);
        }
        py::print("Incident runner results in " + dir + ": " + std::to_string(py::len(files)) + " task(s)");
        for (const std::string &line : lines) py::print(line);
        return 0;
    });
}
