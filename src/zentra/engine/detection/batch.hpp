// Batch paths of the detectors and models: one call for a whole series, with the result
// of every row exactly as the per-point calls give it, and a per-row error code (0: the
// row was taken, 1: the engine refused it, with its text) so that a caller keeps its
// per-row skip rule.  A refused row changes nothing and the rows after it go on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zentra/engine/detection/bounded_detector.hpp"
#include "zentra/engine/detection/windowed_residual_detector.hpp"

namespace zentra::engine {

struct RowErrors {
    std::vector<std::int32_t> code;
    std::vector<std::string> text;
    void resize(std::size_t n) {
        code.assign(n, 0);
        text.assign(n, std::string());
    }
};

// Per row: the flag, the bounds the row was judged with, and the bounds at the row's
// time after the model took it (the stored one-step prediction's interval), at the
// detector's confidence.  NaN bounds on a refused row.
struct BoundedBatch {
    std::vector<std::uint8_t> flags;
    std::vector<double> lower, upper, lower_after, upper_after;
    RowErrors errors;
};
BoundedBatch score_batch(BoundedDetector &d, const std::int64_t *t, const double *v, std::size_t n);

struct FlagBatch {
    std::vector<std::uint8_t> flags;
    RowErrors errors;
};
FlagBatch score_batch(WindowedResidualDetector &d, const std::int64_t *t, const double *v, std::size_t n);

// bounds_at(t[i], confidence) of a model for every row (the model is only asked).  A
// confidence outside [0, 1] refuses the whole call.
struct BoundsBatch {
    std::vector<double> lower, upper;
    RowErrors errors;
};
BoundsBatch bounds_batch(const DetectorModel &m, const double *t, std::size_t n, double confidence);

}  // namespace zentra::engine
