/*
 * Finds season lengths by removing a linear trend, locating peaks in the periodogram and refining
 * each peak to a whole lag. Peaks must pass a power threshold, and the refined lag must then show
 * significant autocorrelation. Survivors are ranked by power, stripped of duplicates and of
 * lengths that divide a longer one, and cut to the requested number. The selector holds just its
 * two settings, so a search leaves no state behind.
 */
#include "zentra/engine/forecasting/season_selector.hpp"

#include <algorithm>
#include <cmath>

#include "zentra/engine/core/error.hpp"
#include "zentra/engine/core/state_io.hpp"
#include "zentra/engine/core/stats.hpp"
#include "zentra/engine/fft/fft.hpp"

namespace zentra::engine {

namespace {

// The length is the refined lag, while the power is that of the original coarse bin and serves for
// ranking.
struct Candidate {
    std::int64_t length;
    double power;
};

// True when `shorter` divides `longer` within `delta` percent.
bool divides(std::int64_t longer, std::int64_t shorter, double delta) {
    if (shorter <= 0 || longer <= shorter) return false;
    if (delta <= 0.0) return longer % shorter == 0;
    const double ratio = static_cast<double>(longer) / static_cast<double>(shorter);
    const double k = std::round(ratio);
    // For 365 and 7 the ratio is 52.143, which is 0.27 percent from 52, so a delta of 0.5 accepts
    // it while exact division does not. Requiring k >= 2 keeps close lengths such as 10 and 9
    // apart.
    return k >= 2.0 && std::fabs(ratio - k) / k * 100.0 <= delta;
}

}  // namespace

FFTSeasonSelector::FFTSeasonSelector(double sub_season_percent_delta, std::int64_t max_season_length)
    : delta_(sub_season_percent_delta), max_length_(max_season_length) {
    // The finiteness test also catches NaN, which would pass the comparison with zero.
    if (!std::isfinite(delta_) || delta_ < 0.0)
        throw EngineError("sub_season_percent_delta must be a finite number >= 0");
}

std::vector<std::int64_t> FFTSeasonSelector::seasons(const std::vector<double> &values, std::int64_t max_num_seasons,
                                                     std::int64_t max_length_override) const {
    std::vector<std::int64_t> out;
    const std::size_t n = values.size();
    if (n < 8 || max_num_seasons <= 0) return out;
    std::vector<double> x = values;
    if (!fill_linear(x)) return out;

    double mean = 0.0;
    for (double v : x) mean += v;
    mean /= static_cast<double>(n);
    // A trend left in place would put its power into the lowest bins and look like a very long
    // season.
    const Line line = fit_line(x.data(), n);
    double var = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        x[i] -= line.intercept + line.slope * static_cast<double>(i);
        var += x[i] * x[i];
    }
    var /= static_cast<double>(n);
    // The limit scales with the squared mean, so rounding residue of a constant or exactly linear
    // series is not searched for seasons. At a mean of 1000 it is about 1e-6.
    if (var <= 1e-12 * (mean * mean + 1.0)) return out;

    // One spectrum, zero-padded to M = 2N (N the power of two >= n): its even bins
    // are the periodogram on N points, and the band around a peak refines the period
    // without being pulled towards the other seasons' lags.
    const std::size_t N = fft::next_pow2(n);
    // For n = 100 this gives N = 128, M = 256 and K = 64.
    const std::size_t M = 2 * N;
    const std::vector<double> fine = fft::periodogram(x, M);
    const std::size_t K = N / 2;  // bins 1..K
    if (K < 2) return out;
    std::vector<double> power(K + 1);
    for (std::size_t k = 0; k <= K; ++k) power[k] = fine[2 * k];
    std::vector<double> sorted(power.begin() + 1, power.end());
    // Bin 0 is left out because it holds the mean, not a season. The partial sort works on a copy
    // since power must keep its bin order.
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    const double median = sorted[sorted.size() / 2];
    const double peak = *std::max_element(power.begin() + 1, power.end());
    // Beyond the relative thresholds, a peak must stand out of a white-noise
    // periodogram (exponential with mean median / ln 2) with a false-alarm rate of
    // about 0.1 % over all bins.
    const double noise_level = median / std::log(2.0) * std::log(1000.0 * static_cast<double>(K));
    const double threshold = std::max({0.1 * peak, 5.0 * median, noise_level});

    std::int64_t max_len = max_length_ > 0 ? max_length_ : 0;
    // Zero means no limit; when both limits are set the tighter one wins, so 50 and 30 give 30.
    if (max_length_override > 0) max_len = max_len > 0 ? std::min(max_len, max_length_override) : max_length_override;

    double energy = 0.0;
    for (double v : x) energy += v * v;
    // The autocorrelation at one lag (x has zero mean once the line is removed).
    auto acf = [&](std::int64_t L) {
        // A lag of L has n - L products but is divided by the full energy, so long lags are damped
        // towards zero.
        double c = 0.0;
        for (std::size_t t = 0; t + static_cast<std::size_t>(L) < n; ++t) c += x[t] * x[t + static_cast<std::size_t>(L)];
        return c / energy;
    };
    const double ratio = 2.0;
    // This is the usual white-noise band of about two standard errors, 0.2 for n = 100.
    const double significant = 2.0 / std::sqrt(static_cast<double>(n));
    std::vector<Candidate> found;
    for (std::size_t k = 1; k <= K; ++k) {
        const double p = power[k];
        const double left = power[k - 1];
        const double right = k < K ? power[k + 1] : -1.0;
        // Strict on the left and loose on the right, the test takes one bin from two equal
        // neighbours. The -1 beyond the last bin lets bin K count as a peak.
        if (!(p > left && p >= right && p >= threshold && p > 0.0)) continue;
        // Bins are coarse at long periods: with N = 128, bin 5 means 25.6, so lags 23 to 29 are
        // searched.
        const double period = static_cast<double>(N) / static_cast<double>(k);
        const auto lo = static_cast<std::int64_t>(std::floor(0.9 * period));
        const auto hi = static_cast<std::int64_t>(std::ceil(1.1 * period));
        const std::int64_t first = std::max<std::int64_t>(lo, 2);
        // A season must fit at least twice into the data.
        const std::int64_t last = std::min<std::int64_t>(hi, static_cast<std::int64_t>(n / 2));
        if (first > last || (max_len > 0 && first > max_len)) continue;
        const double centre = static_cast<double>(k) * ratio;
        // The band spans three fine bins either side of the peak, 7 to 13 for k = 5; the lower
        // bound of 1 excludes the zero frequency.
        const auto band_lo = static_cast<std::size_t>(std::max(1.0, std::floor(centre - 1.5 * ratio)));
        const auto band_hi = static_cast<std::size_t>(std::min(static_cast<double>(M / 2), std::ceil(centre + 1.5 * ratio)));
        // cos(theta_j * L) for consecutive L by rotation, one oscillator per band bin.
        const std::size_t width = band_hi - band_lo + 1;
        std::vector<double> c(width), sn(width), rc(width), rs(width);
        for (std::size_t j = 0; j < width; ++j) {
            const double theta = 2.0 * M_PI * static_cast<double>(band_lo + j) / static_cast<double>(M);
            c[j] = std::cos(theta * static_cast<double>(first));
            sn[j] = std::sin(theta * static_cast<double>(first));
            rc[j] = std::cos(theta);
            rs[j] = std::sin(theta);
        }
        std::int64_t best = -1;
        double best_r = -kInf;
        for (std::int64_t L = first; L <= last; ++L) {
            // Summing power times cosine over the band gives the autocorrelation due to this peak
            // alone, up to scale; its highest lag is the refined period.
            double r = 0.0;
            for (std::size_t j = 0; j < width; ++j) {
                r += fine[band_lo + j] * c[j];
                // The new cosine waits in cj because the sine update still needs the old one.
                const double cj = c[j] * rc[j] - sn[j] * rs[j];
                sn[j] = sn[j] * rc[j] + c[j] * rs[j];
                c[j] = cj;
            }
            if (r > best_r) {
                best_r = r;
                best = L;
            }
        }
        if (best < 2 || 2 * best > static_cast<std::int64_t>(n)) continue;
        // The earlier test covered just the start of the range, so the chosen lag can still exceed
        // the limit.
        if (max_len > 0 && best > max_len) continue;
        if (!(acf(best) > significant)) continue;
        found.push_back({best, p});
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const Candidate &a, const Candidate &b) { return a.power > b.power; });
    std::vector<std::int64_t> unique;
    // Neighbouring peaks can refine to the same lag; the strongest is kept as the list is already
    // sorted.
    for (const auto &c : found)
        if (std::find(unique.begin(), unique.end(), c.length) == unique.end()) unique.push_back(c.length);
    for (std::int64_t L : unique) {
        bool sub = false;
        // The comparison covers weaker lengths too: with 7 and 14 found, 7 is dropped even when it
        // has more power.
        for (std::int64_t P : unique)
            if (divides(P, L, delta_)) {
                sub = true;
                break;
            }
        if (!sub) out.push_back(L);
        if (static_cast<std::int64_t>(out.size()) >= max_num_seasons) break;
    }
    return out;
}

std::string FFTSeasonSelector::to_bytes() const {
    StateWriter w(StateTag::FFTSeasonSelector);
    w.f64(delta_);
    w.i64(max_length_);
    return w.take();
}

FFTSeasonSelector FFTSeasonSelector::from_bytes(const std::string &bytes) {
    StateReader r(bytes, StateTag::FFTSeasonSelector);
    const double delta = r.f64();
    const std::int64_t max_len = r.i64();
    r.finish();
    // Going through the constructor applies the delta check to restored values as well.
    return FFTSeasonSelector(delta, max_len);
}

}  // namespace zentra::engine
