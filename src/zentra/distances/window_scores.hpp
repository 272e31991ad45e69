// Window-tolerant scores of anomaly positions against true anomaly positions.  The
// positions are ascending; `np` and `ng` are the lengths of the predicted and true
// label sequences (forward windows end at np - 1, symmetric windows at ng - 1); a
// negative window makes every window empty.  Every 64-bit window is accepted: one that
// reaches past the sequences scores as one that just reaches their ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zentra::distances {

struct LabelPositions {
    std::vector<std::int64_t> predicted, truth;
    std::int64_t np = 0, ng = 0;
};

// |covered by backward windows of truth  and  forward windows of predicted| / |union|; NaN when empty.
double window_accuracy(const LabelPositions &p, std::int64_t w);
// Share of predictions inside a backward window of a true anomaly; NaN without predictions.
double window_precision(const LabelPositions &p, std::int64_t w);
// Share of true anomalies inside a forward window of a prediction; NaN without true anomalies.
double window_recall(const LabelPositions &p, std::int64_t w);
// True anomalies with no prediction within w positions on either side, ascending.
std::vector<std::int64_t> missed_failures(const LabelPositions &p, std::int64_t w);
// The timing weight 2 / (1 + e^-x) - 1 (exactly -1 once e^-x overflows).
double timing_weight(double x);
// One weight per prediction (NaN for duplicates and for predictions far from every event).
std::vector<double> change_point_weights(const LabelPositions &p, std::int64_t w);

}  // namespace zentra::distances
