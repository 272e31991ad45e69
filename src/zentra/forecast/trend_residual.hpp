// Table kernels of the trend-to-residual forecaster: the residual lag and next-row
// exogenous columns, the complete-row filter (a shift plus dropna of pandas, in row
// order of the filtered table), the zero guard, the spreads, and the recursive horizon
// steps of the sliding prediction over all rows at once.  The trend and residual
// models are the caller's: these kernels only prepare their inputs and combine their
// outputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zentra::forecast {

inline constexpr double kCloseToZero = 1e-10;

// The residual series of a table and its exogenous columns (column-major, may be null
// when exo is 0); not owned.  The residual model's inputs of row t are r(t), r(t - 1),
// ..., r(t - lags + 1), then the exogenous values of row t + 1.  Missing cells are NaN.
struct ResidualRows {
    const double *r = nullptr;
    std::size_t rows = 0;
    std::size_t lags = 1;  // at least 1
    const double *ex = nullptr;
    std::size_t exo = 0;
};

// The lag columns: column k (k = 0 .. lags - 1) holds r moved down k rows (NaN in the
// first k rows); `out` is column-major, rows * lags.
void lag_columns(const double *r, std::size_t rows, std::size_t lags, double *out);
// The next-row columns: each exogenous column moved up one row (NaN in the last row).
void next_columns(const double *ex, std::size_t rows, std::size_t exo, double *out);

// Rows whose lag inputs are complete (lags_ok) and whose next-row exogenous values
// are complete (next_ok: always for exo 0; never for the last row otherwise), as
// pandas' dropna over those columns sees them.
struct CompleteRows {
    std::vector<char> lags_ok, next_ok;
};
CompleteRows complete_rows(const ResidualRows &t);

// The residual training table: the rows (ascending) with complete inputs and a next
// residual, and their inputs (lags, then next-row exogenous values) and next residuals
// written into caller buffers (rows.size() * (lags + exo) values row-major, rows.size()).
std::vector<std::size_t> training_rows(const ResidualRows &t);
void fill_training_table(const ResidualRows &t, const std::vector<std::size_t> &rows, double *X, double *y);

// The zero guard of a training table (X: m rows of w values, y: m values): a. when its
// cells sum to exactly 0 (the column sums, summed), every exact zero becomes 1e-10;
// b. then, when every cell is below 1e-10 in absolute value, every cell becomes 1e-10.
void zero_guard(double *X, double *y, std::size_t m, std::size_t w);

// Sum of (a[i] - b[i])^2 (b null: a[i]^2).
double sum_squares(const double *a, const double *b, std::size_t n);

// The sliding prediction over the rows of a joint table (training rows, then new
// rows) for a horizon of `horizon` steps: the rows with complete inputs are kept; with
// exogenous columns the last row of the table is kept without its next-row values (its
// own forecast comes from the row before it), so the results end at the last given row.
// `last` > 0 keeps only the last `last` complete rows: the results of the last n rows
// need n + 1 of them, as long as no prediction is NaN (a NaN prediction removes rows,
// so that the results reach further back).
class SlidingForecast {
public:
    SlidingForecast(const ResidualRows &t, const double *trend, std::size_t horizon, std::size_t last = 0);

    // The residual model's inputs of the rows that need a prediction: input_rows() rows
    // of width() values (the current residual and the lags, newest first, then the
    // next-row exogenous values), written row-major into `out`.
    std::size_t input_rows() const { return rows_.size() - (open_tail_ ? 1 : 0); }
    std::size_t width() const { return lags_ + exo_; }
    void write_inputs(double *out) const;

    // The one-step residual predictions of input_rows() rows: the forecast of a row is
    // the prediction of the row before it plus its own trend; rows without one are dropped.
    void first_step(const double *pred);
    // True when one of the predictions of first_step was NaN.
    bool saw_nan() const { return saw_nan_; }
    std::size_t rows() const { return rows_.size(); }

    // Starts a further horizon step: the previous forecast takes the place of the
    // observed value and the time advances (times() holds the new times).
    void begin_step();
    const std::vector<std::int64_t> &times() const { return time_; }
    // Ends it with the residual predictions (input_rows() values) and the trend at the
    // new times (rows() values).
    void end_step(const double *pred, const double *trend);

    // The results of the last `n` rows: h = 1 the one-step forecasts (min(n, rows())
    // values); h > 1 at most rows() - h + 1 windows of h values each, row-major.
    std::vector<double> result(std::size_t n, std::size_t &out_rows) const;

private:
    std::size_t lags_, exo_, span_;
    std::size_t newest_;                   // position of the newest residual in a row's sequence
    std::size_t step_ = 0;                 // horizon steps done
    bool open_tail_ = false;               // the last row has no next-row exogenous values
    bool saw_nan_ = false;
    std::vector<std::size_t> rows_;        // kept rows of the joint table
    // Per row, its residuals oldest first: r(t - lags + 1) .. r(t), where the forecasts
    // of the further steps take the place of r(t) and then follow it; a step's inputs are
    // the `lags` values up to newest_, newest first.
    std::vector<double> seq_;
    std::vector<double> xy_;               // rows * exo, row-major
    std::vector<double> trend_;
    std::vector<std::int64_t> time_;
    std::vector<double> predicted_;        // the latest forecast of every row
    std::vector<std::vector<double>> steps_;  // forecasts of each horizon step
};

}  // namespace zentra::forecast
