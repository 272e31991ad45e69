/*
 * Rescales chosen columns of a table in place and maps predictions back to the original scale. A
 * text becomes a Scheme through parse_scheme; when uses_means holds for it, the caller computes
 * column means and hands them to forward, and later hands those of the target columns to inverse.
 * No state is kept between the calls, so both directions need the same scheme and matching means.
 * Inverse undoes the parts of a combined scheme in reverse order, the logarithm before the mean.
 */
#include "zentra/forecast/schemes.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace zentra::forecast {

namespace {

constexpr double kFisherLimit = 0.99999999;

// sign(v) * ln(1 + |v|); NaN stays NaN.
inline double signed_log(double v) { return v < 0 ? -std::log1p(-v) : std::log1p(v); }
// The sign of u equals the sign of the original value, so the branch mirrors signed_log: -3 gives
// -ln 4 = -1.386, and back -(4 - 1) = -3.
inline double inv_signed_log(double u) { return u < 0 ? -std::expm1(-u) : std::expm1(u); }

// Hands `f` the cell and its position i in `columns`, not its table column, because the means are
// stored by that position: with columns {4, 2}, table column 2 uses means[1]. A column listed
// twice is transformed twice. Column numbers are not checked here, so check_columns has to run
// first.
template <class F>
void each_cell(std::span<double> table, std::size_t cols, std::span<const std::size_t> columns, F &&f) {
    if (cols == 0) return;
    const std::size_t rows = table.size() / cols;
    for (std::size_t r = 0; r < rows; ++r) {
        double *row = table.data() + r * cols;
        for (std::size_t i = 0; i < columns.size(); ++i) row[columns[i]] = f(row[columns[i]], i);
    }
}

void check_columns(std::size_t cols, std::span<const std::size_t> columns) {
    for (std::size_t c : columns)
        if (c >= cols)
            throw std::out_of_range("column " + std::to_string(c) + " is out of bounds for a table of " +
                                    std::to_string(cols) + " columns");
}

}  // namespace

// The spelling "substraction" is part of the accepted texts; "mean_subtraction" gives nullopt.
std::optional<Scheme> parse_scheme(std::string_view name) {
    if (name == "log") return Scheme::Log;
    if (name == "mean_division") return Scheme::MeanDivision;
    if (name == "mean_substraction") return Scheme::MeanSubstraction;
    if (name == "mean_division_log") return Scheme::MeanDivisionLog;
    if (name == "mean_substraction_log") return Scheme::MeanSubstractionLog;
    if (name == "sqrt") return Scheme::Sqrt;
    if (name == "reciprocal") return Scheme::Reciprocal;
    if (name == "anscombe") return Scheme::Anscombe;
    if (name == "fisher") return Scheme::Fisher;
    return std::nullopt;
}

// Decides in forward and inverse whether the means are checked. A new scheme that reads means has
// to be listed here, or it would index them unchecked.
bool uses_means(Scheme s) {
    return s == Scheme::MeanDivision || s == Scheme::MeanSubstraction || s == Scheme::MeanDivisionLog ||
           s == Scheme::MeanSubstractionLog;
}

bool any_non_positive(std::span<const double> cells) {
    return std::any_of(cells.begin(), cells.end(), [](double v) { return v <= 0.0; });
}

void column_means(std::span<const double> table, std::size_t cols, std::span<const std::size_t> columns,
                  bool zero_to_one, std::span<double> out) {
    check_columns(cols, columns);
    const std::size_t rows = cols ? table.size() / cols : 0;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        double sum = 0.0;
        for (std::size_t r = 0; r < rows; ++r) sum += table[r * cols + columns[i]];
        double m = rows ? sum / static_cast<double>(rows) : std::nan("");
        // Dividing by 1 leaves a column such as -1, 1 unscaled instead of turning it infinite. A
        // NaN mean fails the comparison and stays NaN.
        if (zero_to_one && m == 0.0) m = 1.0;
        out[i] = m;
    }
}

void column_nanmeans(std::span<const double> table, std::size_t cols, std::span<const std::size_t> columns,
                     std::span<double> out) {
    check_columns(cols, columns);
    const std::size_t rows = cols ? table.size() / cols : 0;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        double sum = 0.0;
        std::size_t n = 0;
        for (std::size_t r = 0; r < rows; ++r) {
            double v = table[r * cols + columns[i]];
            // Missing cells count neither in the sum nor in the divisor: 1, NaN, 3 gives 2. A mean
            // of 0 stays 0 here, unlike in column_means.
            if (std::isnan(v)) continue;
            sum += v;
            ++n;
        }
        out[i] = n ? sum / static_cast<double>(n) : std::nan("");
    }
}

void forward(std::span<double> table, std::size_t cols, std::span<const std::size_t> columns, Scheme s,
             std::span<const double> means) {
    check_columns(cols, columns);
    // The other schemes do not read `means`, so it may be empty for them.
    if (uses_means(s) && means.size() != columns.size())
        throw std::invalid_argument("one mean per transformed column is needed");
    switch (s) {
        case Scheme::Log:
            each_cell(table, cols, columns, [](double v, std::size_t) { return signed_log(v); });
            break;
        case Scheme::MeanDivision:
            each_cell(table, cols, columns, [&](double v, std::size_t i) { return v / means[i]; });
            break;
        case Scheme::MeanSubstraction:
            each_cell(table, cols, columns, [&](double v, std::size_t i) { return v - means[i]; });
            break;
        case Scheme::MeanDivisionLog:
            // The mean is applied first and the logarithm second: 6 with mean 2 gives ln(1 + 3) =
            // 1.386.
            each_cell(table, cols, columns, [&](double v, std::size_t i) { return signed_log(v / means[i]); });
            break;
        case Scheme::MeanSubstractionLog:
            each_cell(table, cols, columns, [&](double v, std::size_t i) { return signed_log(v - means[i]); });
            break;
        case Scheme::Sqrt:
            // A negative cell becomes NaN; nothing is raised.
            each_cell(table, cols, columns, [](double v, std::size_t) { return std::sqrt(v); });
            break;
        case Scheme::Reciprocal:
            // The added 1 keeps a cell of 0 finite (it becomes 1); a cell of -1 becomes infinite.
            each_cell(table, cols, columns, [](double v, std::size_t) { return 1.0 / (v + 1.0); });
            break;
        case Scheme::Anscombe:
            each_cell(table, cols, columns, [](double v, std::size_t) { return 2.0 * std::sqrt(v + 0.375); });
            break;
        case Scheme::Fisher:
            each_cell(table, cols, columns, [](double v, std::size_t) {
                // std::clamp needs ordered values, which NaN is not, so missing cells bypass it.
                if (std::isnan(v)) return v;
                return std::atanh(std::clamp(v, -kFisherLimit, kFisherLimit));
            });
            break;
    }
}

void inverse(std::span<double> values, Scheme s, std::span<const double> target_means) {
    const std::size_t k = target_means.size();
    if (uses_means(s)) {
        // Has to precede the modulo by k.
        if (k == 0) throw std::invalid_argument("the mean schemes need at least one target column");
        // Refuses incomplete rows before any value is changed: 7 values for 3 targets throw.
        if (values.size() % k != 0)
            throw std::invalid_argument("cannot lay " + std::to_string(values.size()) +
                                        " predicted values out in rows of " + std::to_string(k) + " targets");
    }
    const bool division = s == Scheme::MeanDivision || s == Scheme::MeanDivisionLog;
    const bool with_log = s == Scheme::Log || s == Scheme::MeanDivisionLog || s == Scheme::MeanSubstractionLog;
    for (std::size_t i = 0; i < values.size(); ++i) {
        double u = values[i];
        // Forward took the logarithm last, so it is undone first: 1.386 becomes 3, and a mean of 2
        // then restores 6.
        if (with_log) u = inv_signed_log(u);
        switch (s) {
            case Scheme::Log:
                break;
            case Scheme::MeanDivision:
            case Scheme::MeanDivisionLog:
            case Scheme::MeanSubstraction:
            case Scheme::MeanSubstractionLog:
                // i % k finds the target of a value: with two targets, values 0 to 3 use means 0,
                // 1, 0, 1.
                u = division ? u * target_means[i % k] : u + target_means[i % k];
                break;
            case Scheme::Sqrt:
                // Squaring drops the sign, so a prediction of -2 comes back as 4.
                u = u * u;
                break;
            case Scheme::Reciprocal:
                u = 1.0 / u - 1.0;
                break;
            case Scheme::Anscombe:
                u = u * u / 4.0 - 0.375;
                break;
            case Scheme::Fisher:
                u = std::tanh(u);
                break;
        }
        values[i] = u;
    }
}

}  // namespace zentra::forecast
