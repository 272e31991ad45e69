// A short summary of an anomaly job's JSON result against the anomalies injected into the
// bundled sample (its "injected_anomaly" column):
//
//   build/bin/zentra-anomaly-summary <result.json> <sample.csv>
//
// Prints each injected anomaly with the first flagged row (label -1) at or up to six rows
// after it, then the flagged rows as stretches of consecutive scored rows.  Exit status 1
// when the result holds an "error".
#include <pybind11/pybind11.h>

#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "zentra/py/launcher.hpp"

namespace py = pybind11;

namespace {

constexpr size_t kReach = 6;  // rows after an injected anomaly in which a flag counts for it

std::string text(py::handle h) { return py::str(h).cast<std::string>(); }

}  // namespace

int main(int argc, char **argv) {
    return zentra::py::launch(argc, argv, [](py::list args) {
        if (py::len(args) != 3) {
            std::fprintf(stderr, "usage: zentra-anomaly-summary <result.json> <sample.csv>\n");
            return 2;
        }
        py::object file = py::module_::import("builtins").attr("open")(args[1]);
        py::object result = py::module_::import("json").attr("load")(file);
        file.attr("close")();
        if (result.contains("error")) {
            std::printf("the job failed: %s\n", text(result["error"]).c_str());
            return 1;
        }
        // the scored rows in result order, and which of them are flagged
        std::vector<std::string> stamps;
        std::vector<bool> flagged;
        std::unordered_map<std::string, size_t> position;
        for (py::handle entry : result["result"]) {
            py::object value = entry["value"];
            position[text(entry["timestamp"])] = stamps.size();
            stamps.push_back(text(entry["timestamp"]));
            flagged.push_back(value.contains("anomaly_label") &&
                              value["anomaly_label"][py::int_(0)].cast<double>() == -1.0);
        }
        size_t n_flagged = 0;
        for (bool f : flagged) n_flagged += f;
        std::printf("Anomaly job on the bundled sample: %zu rows scored, %zu flagged\n", stamps.size(), n_flagged);

        py::object sample = py::module_::import("pandas").attr("read_csv")(args[2]);
        py::list times(sample["Time"].attr("tolist")()), values(sample["sensor_1"].attr("tolist")()),
            injected(sample["injected_anomaly"].attr("tolist")());
        size_t found = 0, total = 0;
        std::printf("\ninjected anomaly     sensor_1  first flag at or after it\n");
        for (size_t i = 0; i < times.size(); ++i) {
            if (injected[i].cast<int>() == 0) continue;
            ++total;
            const std::string at = text(times[i]);
            std::string first = "-";
            auto it = position.find(at);
            if (it != position.end())
                for (size_t k = it->second; k < stamps.size() && k <= it->second + kReach; ++k)
                    if (flagged[k]) {
                        first = stamps[k];
                        ++found;
                        break;
                    }
            std::printf("%-20s %9.3f  %s\n", at.c_str(), values[i].cast<double>(), first.c_str());
        }
        std::printf("\nflagged stretches:");
        for (size_t k = 0; k < stamps.size(); ++k) {
            if (!flagged[k]) continue;
            size_t end = k;
            while (end + 1 < stamps.size() && flagged[end + 1]) ++end;
            if (end == k)
                std::printf(" %s;", stamps[k].c_str());
            else
                std::printf(" %s .. %s;", stamps[k].c_str(), stamps[end].c_str());
            k = end;
        }
        std::printf("\n\ninjected anomalies flagged within %zu rows: %zu of %zu\n", kReach, found, total);
        return 0;
    });
}
