// A short summary of an anomaly job's JSON result against the anomalies injected into the
// bundled sample (its "injected_anomaly" column):
//
//   build/bin/zentra-anomaly-summary <result.json> <sample.csv>
//
// Prints each injected anomaly with the first flagged row (label -1) at or up to six rows
// after it, then the flagged rows as stretches of consecutive scored rows.  Exit status 0
// on success, 1 when the result holds an "error" or a file cannot be read or is not what
// it should be (a one-line message on standard error), 2 for a usage error, 130 on Ctrl-C,
// 143 on SIGTERM.
#include <pybind11/pybind11.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "zentra/py/interrupts.hpp"
#include "zentra/py/builder.hpp"
#include "zentra/py/launcher.hpp"

namespace py = pybind11;

namespace {

constexpr size_t kReach = 6;  // rows after an injected anomaly in which a flag counts for it

constexpr const char *kHelp =
    "usage: zentra-anomaly-summary [-h] <result.json> <sample.csv>\n"
    "\n"
    "Summarises the JSON result of zentra-anomaly-job against the anomalies injected into the\n"
    "bundled sample: each injected anomaly with the first flagged row at or up to six rows after\n"
    "it, then the flagged stretches.  Exit status 0 on success, 1 when the job failed or a file\n"
    "cannot be read, 2 for a usage error, 130 when interrupted (Ctrl-C), 143 when terminated\n"
    "(SIGTERM).\n"
    "\n"
    "positional arguments:\n"
    "  <result.json>  the result file of zentra-anomaly-job (its -output_df)\n"
    "  <sample.csv>   the sample table with the columns \"Time\", \"sensor_1\" and \"injected_anomaly\"\n"
    "\n"
    "options:\n"
    "  -h, --help     show this help message and exit\n";

std::string text(py::handle h) { return py::str(h).cast<std::string>(); }

// Why a file could not be read, in one line: the system's words for an OSError, the
// reader's own text for anything else.
std::string reason(py::error_already_set &e) {
    if (e.matches(PyExc_OSError) && !e.value().attr("strerror").is_none()) return text(e.value().attr("strerror"));
    return text(py::type::of(e.value()).attr("__name__")) + ": " + text(e.value());
}

// A file that cannot be read, or whose content is not what the summary needs.
bool input_fault(py::error_already_set &e) {
    return e.matches(PyExc_OSError) || e.matches(PyExc_ValueError) || e.matches(PyExc_KeyError) ||
           e.matches(PyExc_TypeError) || e.matches(PyExc_IndexError);
}

}  // namespace

int main(int argc, char **argv) {
    if (auto status = zentra::py::usage(argc, argv, kHelp, 2, 2)) return *status;
    // the frame library reads the sample; none when a file cannot be read (the run ends on it first)
    auto libraries = [](py::handle args) -> std::vector<std::string> {
        if (!zentra::py::readable_inputs({args[py::int_(1)], args[py::int_(2)]})) return {};
        return {"json", "pandas"};
    };
    return zentra::py::launch(argc, argv, zentra::py::Program{{}, libraries, [argv](py::object given) {
        py::list args = given;
        const std::string result_fn = text(args[1]), sample_fn = text(args[2]);
        py::object result;
        try {
            py::object file = zentra::py::import_module("builtins").attr("open")(args[1]);
            try {
                result = zentra::py::import_module("json").attr("load")(file);
            } catch (...) {
                file.attr("close")();
                throw;
            }
            file.attr("close")();
        } catch (py::error_already_set &e) {
            zentra::py::pass_interrupts(e);
            if (!input_fault(e)) throw;
            return zentra::py::failure(argv[0], "cannot read the job result " + result_fn + ": " + reason(e));
        }
        if (py::isinstance<py::dict>(result) && result.contains("error")) {
            zentra::py::printf_out("the job failed: %s\n", text(result["error"]).c_str());
            return 1;
        }
        // the scored rows in result order, and which of them are flagged
        std::vector<std::string> stamps;
        std::vector<bool> flagged;
        std::unordered_map<std::string, size_t> position;
        bool listed = false;
        try {
            listed = py::isinstance<py::dict>(result) && py::isinstance<py::list>(result["result"]);
            if (listed)
                for (py::handle entry : result["result"]) {
                    py::object value = entry["value"];
                    position[text(entry["timestamp"])] = stamps.size();
                    stamps.push_back(text(entry["timestamp"]));
                    flagged.push_back(value.contains("anomaly_label") &&
                                      value["anomaly_label"][py::int_(0)].cast<double>() == -1.0);
                }
        } catch (py::error_already_set &e) {
            zentra::py::pass_interrupts(e);
            if (!input_fault(e)) throw;
            return zentra::py::failure(argv[0], result_fn + " is not a result of zentra-anomaly-job (" + reason(e) + ")");
        } catch (const py::builtin_exception &e) {
            return zentra::py::failure(argv[0], result_fn + " is not a result of zentra-anomaly-job (" + e.what() + ")");
        }
        if (!listed)
            return zentra::py::failure(argv[0], result_fn + " is not a result of zentra-anomaly-job (no \"result\" list)");
        py::list times, values, injected;
        try {
            py::object sample = zentra::py::import_module("pandas").attr("read_csv")(args[2]);
            for (const char *column : {"Time", "sensor_1", "injected_anomaly"})
                if (!sample.attr("columns").contains(column))
                    return zentra::py::failure(argv[0], sample_fn + " has no column \"" + column +
                                                            "\" (the sample's columns are \"Time\", \"sensor_1\" "
                                                            "and \"injected_anomaly\")");
            times = sample["Time"].attr("tolist")();
            values = sample["sensor_1"].attr("tolist")();
            injected = sample["injected_anomaly"].attr("tolist")();
        } catch (py::error_already_set &e) {
            zentra::py::pass_interrupts(e);
            if (!input_fault(e)) throw;
            return zentra::py::failure(argv[0], "cannot read the sample " + sample_fn + ": " + reason(e));
        }
        size_t n_flagged = 0;
        for (bool f : flagged) n_flagged += f;
        zentra::py::printf_out("Anomaly job on the bundled sample: %zu rows scored, %zu flagged\n", stamps.size(),
                               n_flagged);
        size_t found = 0, total = 0;
        zentra::py::printf_out("\ninjected anomaly     sensor_1  first flag at or after it\n");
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
            zentra::py::printf_out("%-20s %9.3f  %s\n", at.c_str(), values[i].cast<double>(), first.c_str());
        }
        zentra::py::printf_out("\nflagged stretches:");
        for (size_t k = 0; k < stamps.size(); ++k) {
            if (!flagged[k]) continue;
            size_t end = k;
            while (end + 1 < stamps.size() && flagged[end + 1]) ++end;
            if (end == k)
                zentra::py::printf_out(" %s;", stamps[k].c_str());
            else
                zentra::py::printf_out(" %s .. %s;", stamps[k].c_str(), stamps[end].c_str());
            k = end;
        }
        zentra::py::printf_out("\n\ninjected anomalies flagged within %zu rows: %zu of %zu\n", kReach, found,
                               total);
        return 0;
    }});
}
