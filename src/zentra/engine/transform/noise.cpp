/*
 * Draws standard normal numbers in pairs and applies them, scaled and moved, to the values of a
 * series. The generator is passed by reference and keeps its position and spare draw between
 * calls, so results depend on the order of calls.
 */
#include "zentra/engine/transform/noise.hpp"

#include <cmath>
#include <numbers>

namespace zentra::engine {

double NormalGenerator::uniform() {
    // (0, 1): 53 random bits, offset by half a step.
    return (static_cast<double>(gen_() >> 11) + 0.5) * 0x1.0p-53;
}

double NormalGenerator::next() {
    if (has_spare_) {
        has_spare_ = false;
        return spare_;
    }
    // uniform() never returns 0, so the logarithm is finite. The radius is drawn before the angle;
    // swapping them changes the sequence of a seed.
    const double r = std::sqrt(-2.0 * std::log(uniform()));
    const double a = 2.0 * std::numbers::pi * uniform();
    spare_ = r * std::sin(a);
    has_spare_ = true;
    return r * std::cos(a);
}

Series add_white_noise(const Series &s, double mean, double sd, NormalGenerator &gen) {
    std::vector<double> v(s.values);
    for (double &x : v) x += mean + sd * gen.next();
    return s.with_values(std::move(v));
}

Series multiply_white_noise(const Series &s, double mean, double sd, NormalGenerator &gen) {
    std::vector<double> v(s.values);
    for (double &x : v) x *= mean + sd * gen.next();
    return s.with_values(std::move(v));
}

}  // namespace zentra::engine
