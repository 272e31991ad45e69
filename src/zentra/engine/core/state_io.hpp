// The engine state format: a versioned little-endian binary archive.
//
//   magic "ZTEN" | format version u16 | type tag u16 | payload
//
// Every read is bounds-checked; a short or foreign buffer raises EngineError, and
// nothing in a state is ever executed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zentra::engine {

// Version 2 added, at the end of the Holt-Winters payloads, the refined-fit switch.
constexpr std::uint16_t kStateFormatVersion = 2;

// Type tags of the objects that have a state of their own.
enum class StateTag : std::uint16_t {
    ForecastingModel = 1,
    HoltWintersAlgorithm = 2,
    FFTSeasonSelector = 3,
    ARIMAAlgorithm = 4,
    Series = 5,
    BATSAlgorithm = 6,
    DynamicSelection = 7,
    GeneralSeries = 8,  // a series of integers, texts or lists
    MultiSeries = 9,
    BoundTimeSeries = 11,  // the engine copy of a host observation collection
    ExogenousAlgorithm = 10,
    VectorAutoregression = 20,
    OnlineLinearInterpolator = 30,
    OnlineSplineInterpolator = 31,
    OnlineAveragingInterpolator = 32,
    OnlineForecastingInterpolator = 33,
    ForecastingModelWithInterpolator = 34,  // a forecasting model whose payload ends with its interpolator
    BoundedAnomalyDetector = 40,
    WindowedKNNAnomalyDetector = 41,
    WindowedResidualAnomalyDetector = 42,
};

class StateWriter {
public:
    StateWriter() = default;
    // Starts a top-level archive: magic, version and tag.
    explicit StateWriter(StateTag tag);

    void u8(std::uint8_t v) { bytes_.push_back(static_cast<char>(v)); }
    void u16(std::uint16_t v);
    void u32(std::uint32_t v);
    void i64(std::int64_t v);
    void f64(double v);
    void boolean(bool v) { u8(v ? 1 : 0); }
    void f64s(const std::vector<double> &v);
    void text(std::string_view s);

    const std::string &bytes() const { return bytes_; }
    std::string take() { return std::move(bytes_); }

private:
    std::string bytes_;
};

class StateReader {
public:
    // Reads a top-level archive; checks magic and version, and that the tag is `expected`.
    StateReader(std::string_view data, StateTag expected);

    std::uint8_t u8();
    std::uint16_t u16();
    std::uint32_t u32();
    std::int64_t i64();
    double f64();
    bool boolean();
    std::vector<double> f64s();
    std::string text();
    // A count that must not exceed `limit` (for sizes read from the state).
    std::size_t count(std::size_t limit);

    std::uint16_t version() const { return version_; }
    bool at_end() const { return pos_ == data_.size(); }
    // Raises unless the whole buffer was consumed.
    void finish() const;

private:
    const char *take(std::size_t n);

    std::string_view data_;
    std::size_t pos_ = 0;
    std::uint16_t version_ = 0;
};

// The state of an object that is its configuration alone (an algorithm), and back.
template <class Config>
std::string config_state(StateTag tag, const Config &c) {
    StateWriter w(tag);
    c.write(w);
    return w.take();
}
template <class Config>
Config read_config_state(std::string_view bytes, StateTag tag) {
    StateReader r(bytes, tag);
    Config c = Config::read(r);
    r.finish();
    return c;
}

}  // namespace zentra::engine
