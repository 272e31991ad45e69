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

// The residual inputs of every row of a table of `rows` rows, column-major.
struct LagTable {
    std::size_t rows = 0;
    std::size_t lags = 1;     // width of the residual block: column k holds r(t - k)
    std::size_t exo = 0;      // exogenous columns
    std::vector<double> res;  // rows * lags
    std::vector<double> ex;   // rows * exo, the exogenous values of row t
    std::vector<double> xy;   // rows * exo, the exogenous values of row t + 1
    const double *lag(std::size_t k) const { return res.data() + k * rows; }
    const double *next(std::size_t j) const { return xy.data() + j * rows; }
};

// r: the residuals of `rows` rows; ex: `exo` exogenous columns, column-major (may be
// null when exo is 0).  Missing cells are NaN.
LagTable lay_out(const double *r, std::size_t rows, std::size_t lags, const double *ex, std::size_t exo);

// The residual training table: the rows with complete inputs and a next residual,
// as a row-major matrix of the inputs (lags, then next-row exogenous values) and the
// next residuals.
struct TrainingTable {
    std::vector<std::size_t> rows;  // row labels, ascending
    std::size_t width = 0;
    std::vector<double> X;  // rows.size() * width
    std::vector<double> y;
};
TrainingTable training_table(const LagTable &t);

// a. a table (X and y together) whose cells sum to exactly 0 gets 1e-10 for every exact
// zero; b. then, when every cell is below 1e-10 in absolute value, every cell is 1e-10.
void zero_guard(TrainingTable &t);

// Sum of (a[i] - b[i])^2 (b null: a[i]^2).
double sum_squares(const double *a, const double *b, std::size_t n);

// The sliding prediction over the rows of a joint table (training rows, then new
// rows): the rows with complete inputs are kept; with exogenous columns the last row
// of the table is kept without its next-row values (its own forecast comes from the
// row before it), so the results end at the last given row.
class SlidingForecast {
public:
    SlidingForecast(const LagTable &t, std::vector<double> trend);

    // Inputs of the residual model for the rows that need a prediction, row-major.
    const std::vector<double> &inputs() const { return inputs_; }
    std::size_t input_rows() const { return inputs_.size() / width_; }
    std::size_t width() const { return width_; }

    // The one-step residual predictions of input_rows() rows: the forecast of a row is
    // the prediction of the row before it plus its own trend; rows without one are
    // dropped.  Returns false when no row remains.
    void first_step(const double *pred);
    std::size_t rows() const { return time_.size(); }

    // Starts a further horizon step: the previous forecast takes the place of the
    // observed value, the time advances; fills inputs() and times().
    void begin_step();
    const std::vector<std::int64_t> &times() const { return time_; }
    // Ends it with the residual predictions (input_rows() values) and the trend at the
    // new times (rows() values).
    void end_step(const double *pred, const double *trend);

    // The results of the last `n` rows as in the pandas steps: h = 1 the one-step
    // forecasts (min(n, rows()) values); h > 1 rows() - h + 1 windows at most, h values
    // each, row-major.
    std::vector<double> result(std::size_t n, std::size_t &out_rows) const;

private:
    void fill_inputs();
    std::size_t width_;
    std::size_t lags_;
    std::size_t exo_;
    bool open_tail_ = false;                // the last row has no next-row exogenous values
    std::vector<std::size_t> rows_;         // kept rows of the joint table
    std::vector<double> res_;               // rows * lags, row-major: current residual and lags
    std::vector<double> xy_;                // rows * exo, row-major
    std::vector<double> trend_;
    std::vector<std::int64_t> time_;
    std::vector<double> predicted_;         // the latest forecast of every row
    std::vector<std::vector<double>> steps_;  // forecasts of each horizon step
    std::vector<double> inputs_;
};

}  // namespace zentra::forecast
