// The rolling-window statistics per asset shared by the serial and the parallel rolling
// statistics modules: the date column check, the column selection, the per-asset blocks
// (readings of one asset in stable date order, labelled by their dates), the statistics
// of one block (pandas' rolling statistics, or the C++ rolling loop of the window feature
// functions), the pairwise blocks, and the join of per-asset rows back onto the readings.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zentra/features/rolling_windows.hpp"

namespace zentra::py::rolling {

namespace py = pybind11;

// The three wordings of the message for a date column that needs a format.
enum class DateMessage { single_spaced, wide_spaced, short_form };

// Steps 1-2 of the preparation: an "int64" or date-time date column passes; any other
// needs `date_clm_format` (else the general exception with the message) and is parsed
// with pandas' to_datetime, the parsed column written back into the caller's `df`.
void prepare_dates(py::object df, py::object date_clm, py::object date_clm_format, DateMessage message);

// df[[asset_id_clm, date_clm] + variable_clms] (the list concatenation as Python does it).
py::object select_columns(py::object df, py::object asset_id_clm, py::object date_clm, py::object variable_clms);

bool is_incident(py::handle aggregation_type);
bool valid_aggregation_type(py::handle aggregation_type);
[[noreturn]] void raise_aggregation_type();
// The window after the "incident" rewrite: its text form plus "s".
py::object incident_window(py::object window, py::handle aggregation_type);

// a + "__" + b + "__" + c with Python's addition (its TypeError for a name that is not text).
py::object join_name(py::handle a, py::handle b, py::handle c);

// The readings of one asset in stable date order.
struct AssetBlock {
    py::object frame;          // the variable columns, labelled by the dates (date-times under "incident")
    py::object dates;          // the dates as the selected table holds them, in the block's order
    py::object asset;          // the asset id
    std::vector<std::int64_t> rows;  // the row position in the selected table of each block row
    py::object roll;           // frame.rolling(window, min_periods=...), made on first need
    // the C++ rolling loop's input, made on first need
    bool prepared = false;
    bool numeric = false;
    std::vector<double> columns;  // column-major, infinite values as NaN
    std::vector<std::int64_t> start, end;
    std::int64_t min_periods = 0;

    std::size_t size() const { return rows.size(); }
};

// One block per asset of `selected` (asset id, date, variables), in ascending asset order;
// rows without an asset id belong to none.  `selected` is the column selection with its
// own row labels; positions are those of its rows.
std::vector<AssetBlock> asset_blocks(py::object selected, py::handle aggregation_type);

// The rolling object of a block (built once: a window, index or min_periods pandas refuses
// fails here with pandas' own error).
py::object rolling_of(AssetBlock &b, py::object window, py::object min_periods);

// The window feature function `func` as one of the C++ rolling features: only when it is
// the window feature functions module's own function of that name.
std::optional<features::RollingFeature> kernel_of(py::handle func);

// A statistic of every variable of a block as an R x n float64 array:
// a pandas rolling statistic by name ("mean", ..., "kurt"), a quantile, or `func` over
// every window (the C++ loop for the module's own functions, pandas' apply otherwise).
py::array pandas_statistic(AssetBlock &b, py::object window, py::object min_periods, const char *name);
py::array rolling_quantile(AssetBlock &b, py::object window, py::object min_periods, double q);
py::array apply_function(AssetBlock &b, py::object window, py::object min_periods, py::object func);

// The C++ rolling loop of `f` over several blocks at once (threads at most `threads`):
// one R x n array per block.  The blocks must be prepared by prepare_kernel and numeric.
bool prepare_kernel(AssetBlock &b, py::object window, py::object min_periods);
std::vector<py::array> run_kernel(features::RollingFeature f, std::vector<AssetBlock *> blocks, unsigned threads);

// Several features over several blocks in one parallel loop (threads at most `threads`), each
// written straight into its columns of `readings` values (column c of the block at
// out[c * readings + row], row: the selected table's row of the block row).  The blocks must be
// prepared and numeric.
struct KernelJob {
    features::RollingFeature feature;
    double *out;
    std::size_t readings;
    std::vector<AssetBlock *> blocks;
};
void run_kernels(const std::vector<KernelJob> &jobs, unsigned threads);

// Pairwise: the R x P array of the upper-triangle entries (k = 1 for correlation, 0 for
// covariance) of every reading's matrix, with one reshape and one pick.
py::array pairwise(AssetBlock &b, py::object window, py::object min_periods, bool correlation);

// The pair names of the variables (i < j for correlation, i <= j for covariance).
py::list pair_names(py::handle variables, py::handle word, py::handle window_text);

// Threads for rolling loops: one inside a worker process of a process pool.
unsigned kernel_threads();

}  // namespace zentra::py::rolling
