// Thresholds over growing prefixes of a score table, and the expanding labels built on
// them: for a reference table of R rows (training scores, then the scores of T new rows),
// new row i is compared with the threshold of the reference's first R - T + i + 1 rows.
//
// Each prefix gets the value that the threshold kernels of thresholds.hpp give on its
// non-NaN values in row order (the threshold methods of the anomaly pipeline), within
// rounding, at a fraction of the cost of recomputing it per prefix: running maxima, running
// mean and variance (extended precision), a sorted prefix for the percentile, the median
// and the median absolute deviation (an order statistic of two sorted runs), the histogram
// of Otsu's method kept while the range stays.  The Grubbs family runs the repeated test
// per prefix.  No Python, no global state, no threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zentra::anomaly {

enum class ThresholdFamily { largest, otsu, contamination, adaptive_contamination, qfunction, mad, std, max };

// The family of a label or threshold method name, by exact name: "otsu", "otsu_label",
// "otsu_oneshot_label", and so on for "contamination", "adaptivecontamination",
// "qfunction", "medianabsolutedev", "std" and "max"; nullopt for any other name (whose
// threshold is the largest score).
std::optional<ThresholdFamily> threshold_family(std::string_view name);

// The family of a train-test-shot method ("<family>_traintestshot..."): the family of the
// name's first word; nullopt when the name holds no "_traintestshot" or its first word
// names no family.
std::optional<ThresholdFamily> traintestshot_family(std::string_view name);

// Thresholds of the prefixes of a row-major table (rows x cols) holding rows 0 .. first + p - 1,
// for p = 0 .. rows - first (rows - first + 1 values).  `param` is the family's setting (unused
// by otsu and largest).  Requires first >= 1 and a non-NaN value among the first `first` rows;
// for otsu every value must be finite (the caller reports the histogram's error otherwise).
std::vector<double> expanding_thresholds(const double *table, std::size_t rows, std::size_t cols,
                                         std::size_t first, ThresholdFamily family, double param);

// The expanding labels of the last `test` rows of the table: -1 where the threshold of the
// prefix ending at that row is strictly less than the row's largest value (a row holding a
// NaN stays 1), else 1.  Requires 1 <= test <= rows - 1 and the prefix condition above for
// first = rows - test + 1.
void expanding_labels(const double *table, std::size_t rows, std::size_t cols, std::size_t test,
                      ThresholdFamily family, double param, double *labels);

// The expanding labels with a keep list: the reference is one column of `rows` values whose
// last `test` stand for the new rows; new row i is compared with the threshold of the kept
// values among the first rows - test + i + 1, and is -1 when that threshold is less than or
// equal to compare[i] (a NaN compare value stays 1).  With `remove_flagged`, a row labelled
// -1 takes its own reference value out of every later prefix (only the newest value ever
// leaves, so each statistic restores the state it saved before adding it).  Stops at the
// first row whose kept prefix holds no value or whose threshold is NaN and reports it; the
// labels before it are written.  Requires 1 <= test <= rows.
struct ExpandingStatus {
    enum Code { ok, empty_reference, nan_threshold } code;
    std::size_t row;
};
ExpandingStatus expanding_labels_kept(const double *reference, std::size_t rows, const double *compare,
                                      std::size_t test, ThresholdFamily family, double param, bool remove_flagged,
                                      double *labels);

// The largest value of each of the last `test` rows (NaN when the row holds a NaN).
double row_max(const double *row, std::size_t cols);

}  // namespace zentra::anomaly
