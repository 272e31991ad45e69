// Summary of the incident runner's result files: for every results_*.json of a directory (in
// name order), its task, data centre and best-scored window alerts.
//   zentra-incident-summary <results dir> [<alerts shown per task, default 3>]
// Exit status 0 on success, 1 for any failure (with its traceback).
#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "zentra/py/launcher.hpp"

namespace py = pybind11;

int main(int argc, char **argv) {
    return zentra::py::launch(argc, argv, [](py::list args) {
        if (py::len(args) < 2) {
            std::fprintf(stderr, "usage: zentra-incident-summary <results dir> [<alerts per task>]\n");
            return 2;
        }
        const std::size_t shown = py::len(args) > 2 ? std::stoul(args[2].cast<std::string>()) : 3;
        py::module_ glob = py::module_::import("glob"), json = py::module_::import("json"),
                    os = py::module_::import("os");
        py::object builtins = py::module_::import("builtins");
        py::list files = builtins.attr("sorted")(glob.attr("glob")(os.attr("path").attr("join")(args[1], "results_*.json")));
        py::print("Incident runner results in " + args[1].cast<std::string>() + ": " + std::to_string(py::len(files)) +
                  " task(s)");
        for (py::handle fn : files) {
            py::object f = builtins.attr("open")(fn, "rt");
            py::object R = json.attr("load")(f);
            f.attr("close")();
            std::vector<std::pair<double, std::string>> scores;
            for (auto kv : R["alert_scores"].cast<py::dict>())
                scores.emplace_back(kv.second.cast<double>(), py::str(kv.first).cast<std::string>());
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
            py::print("  " + R["incident_id"].cast<std::string>() + " @ " + R["datacenter"].cast<std::string>() + ": " +
                      std::to_string(scores.size()) + " window alerts; best scored: " + best);
        }
        return 0;
    });
}
