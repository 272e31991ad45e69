// Value-scale transformations of a series table before windowing, and their inverses
// on predicted target values: the signed logarithm, division by or subtraction of the
// column means (optionally followed by the logarithm), square root, reciprocal,
// Anscombe and Fisher transforms.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace zentra::forecast {

enum class Scheme {
    Log,
    MeanDivision,
    MeanSubstraction,
    MeanDivisionLog,
    MeanSubstractionLog,
    Sqrt,
    Reciprocal,
    Anscombe,
    Fisher,
};

// The scheme named by `name` (exact text, case included); nullopt for any other text.
std::optional<Scheme> parse_scheme(std::string_view name);

// Whether the scheme divides by or subtracts column means.
bool uses_means(Scheme s);

// Whether any cell of a row-major table is zero or negative (NaN is neither).
bool any_non_positive(std::span<const double> cells);

// Arithmetic means of the columns `columns` of a row-major table of `cols` columns
// (NaN propagates).  For the division schemes a mean that is exactly 0 becomes 1.0.
void column_means(std::span<const double> table, std::size_t cols, std::span<const std::size_t> columns,
                  bool zero_to_one, std::span<double> out);

// NaN-ignoring means of the columns `columns` (NaN for a column without any number).
void column_nanmeans(std::span<const double> table, std::size_t cols, std::span<const std::size_t> columns,
                     std::span<double> out);

// Transforms, in place, the cells of the columns `columns` of a row-major table of
// `cols` columns.  `means` holds one entry per entry of `columns` (used by the mean
// schemes only).
void forward(std::span<double> table, std::size_t cols, std::span<const std::size_t> columns, Scheme s,
             std::span<const double> means);

// Maps predicted values back, in place.  The values run in consecutive groups of
// `target_means.size()` values (one per target column, in target order);
// `target_means` is used by the mean schemes only (an empty span otherwise).
void inverse(std::span<double> values, Scheme s, std::span<const double> target_means);

}  // namespace zentra::forecast
