/*
 * Runs a detector or model over a whole series in one call and returns one entry per row in
 * parallel arrays. Both score_batch forms feed the rows in order, since a judged row can change
 * the state that judges the next; bounds_batch only asks the model. Entries start as 0 or NaN, so
 * a row whose first call throws EngineError keeps them and gets code 1 with the message.
 */
#include "zentra/engine/detection/batch.hpp"

#include "zentra/engine/core/error.hpp"
#include "zentra/engine/core/stats.hpp"

namespace zentra::engine {

BoundedBatch score_batch(BoundedDetector &d, const std::int64_t *t, const double *v, std::size_t n) {
    BoundedBatch out;
    out.flags.assign(n, 0);
    out.lower.assign(n, kNaN);
    out.upper.assign(n, kNaN);
    out.lower_after.assign(n, kNaN);
    out.upper_after.assign(n, kNaN);
    out.errors.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        try {
            const Judged j = d.judge(t[i], v[i]);
            out.flags[i] = j.flag ? 1 : 0;
            out.lower[i] = j.lower;
            out.upper[i] = j.upper;
            // Asked after judge has updated the model, so this interval can differ from j.lower
            // and j.upper, which date from before the update.
            const auto [lo, hi] = d.model().bounds_at(static_cast<double>(t[i]), d.confidence());
            out.lower_after[i] = lo;
            out.upper_after[i] = hi;
        } catch (const EngineError &e) {
            out.errors.code[i] = 1;
            out.errors.text[i] = e.what();
        }
    }
    return out;
}

FlagBatch score_batch(WindowedResidualDetector &d, const std::int64_t *t, const double *v, std::size_t n) {
    FlagBatch out;
    out.flags.assign(n, 0);
    out.errors.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        try {
            out.flags[i] = d.is_anomaly(t[i], v[i]) ? 1 : 0;
        } catch (const EngineError &e) {
            out.errors.code[i] = 1;
            out.errors.text[i] = e.what();
        }
    }
    return out;
}

BoundsBatch bounds_batch(const DetectorModel &m, const double *t, std::size_t n, double confidence) {
    // Called only for its check: a bad confidence throws here, outside the loop, instead of being
    // recorded once per row.
    two_sided_normal_quantile(confidence);
    BoundsBatch out;
    out.lower.assign(n, kNaN);
    out.upper.assign(n, kNaN);
    out.errors.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        try {
            const auto [lo, hi] = m.bounds_at(t[i], confidence);
            out.lower[i] = lo;
            out.upper[i] = hi;
        } catch (const EngineError &e) {
            out.errors.code[i] = 1;
            out.errors.text[i] = e.what();
        }
    }
    return out;
}

}  // namespace zentra::engine
