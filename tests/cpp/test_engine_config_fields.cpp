// Configuration field lists: the states they write and read are those the
// field-by-field code wrote, byte for byte; states of the first format still read.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "zentra/engine/core/error.hpp"
#include "zentra/engine/forecasting/arima.hpp"
#include "zentra/engine/forecasting/holt_winters.hpp"

using namespace zentra::engine;

namespace {

// Iterating as unsigned char matters: a signed byte above 0x7f would be widened to a negative int
// and print as eight digits. The buffer holds two digits and the terminator.
std::string hex(const std::string &bytes) {
    std::string out;
    char buf[3];
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        out += buf;
    }
    return out;
}

std::string unhex(const std::string &text) {
    std::string out;
    // Inverse of hex, two digits to a byte. The bound i + 1 skips an unpaired last digit.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

// A state header of any format version.
StateWriter header(StateTag tag, std::uint16_t version) {
    // Four marker bytes, then the version and the tag as two bytes each. The header is thus 8
    // bytes, or 16 hex digits, with the version at digits 8 to 11.
    StateWriter w;
    for (char c : std::string("ZTEN")) w.u8(static_cast<std::uint8_t>(c));
    w.u16(version);
    w.u16(static_cast<std::uint16_t>(tag));
    return w;
}

// A stored state of format 1 (hex) as the current format writes it: the version
// raised and the fields added since appended.
std::string as_current(const std::string &v1, const std::string &added = "") {
    char version[5];
    // Low byte first, in the order the state stores it: version 1 is 0100.
    std::snprintf(version, sizeof version, "%02x%02x", kStateFormatVersion & 0xff, kStateFormatVersion >> 8);
    EXPECT_EQ(v1.substr(8, 4), "0100");
    // Only the four version digits are replaced; the tag and the old fields are kept as they are.
    // The added text is hex as well and lands at the end, so this holds only while new fields are
    // appended.
    return v1.substr(0, 8) + version + v1.substr(12) + added;
}

// The Holt-Winters algorithm state as it was written one field at a time; format 2
// added the refined-fit switch at the end.
std::string hw_state_by_hand(const HWConfig &c, std::uint16_t version = kStateFormatVersion) {
    // The order and width of these writes are the format itself. It is spelled out apart from the
    // field list so that a reordered or retyped field there shows as a difference in bytes.
    StateWriter w = header(StateTag::HoltWintersAlgorithm, version);
    w.boolean(c.multiplicative);
    w.i64(c.error_horizon_length);
    w.boolean(c.use_full_error_history);
    w.i64(c.num_held_out);
    // A presence flag comes first, and the two selector values follow only when it is set, so a
    // state without a selector is 16 bytes shorter.
    w.boolean(c.selector.has_value());
    if (c.selector) {
        w.f64(c.selector->sub_season_percent_delta());
        w.i64(c.selector->max_season_length());
    }
    w.i64(c.samples_per_season);
    w.i64(c.max_samples_per_season);
    w.i64(c.training_season_count);
    w.i64(c.training_sample_count);
    w.boolean(c.forced_initialization);
    w.boolean(c.damped);
    w.f64(c.variance_scale_threshold_percent);
    w.u8(static_cast<std::uint8_t>(c.training_error_metric));
    w.boolean(c.limit_parameter_search);
    // A version 1 state ends with the search limit flag.
    if (version >= 2) w.boolean(c.refine_fit);
    return w.take();
}

std::string arima_state_by_hand(const ARIMAConfig &c) {
    // The same tag serves ARIMA and ARMA; the flag written first tells them apart.
    StateWriter w = header(StateTag::ARIMAAlgorithm, kStateFormatVersion);
    w.boolean(c.arma);
    w.i64(c.error_horizon_length);
    w.boolean(c.use_full_error_history);
    w.boolean(c.force_model);
    w.i64(c.min_training_data);
    w.i64(c.p_min);
    w.i64(c.p_max);
    w.i64(c.d);
    w.i64(c.q_min);
    w.i64(c.q_max);
    return w.take();
}

// Every field away from its default, each integer distinct.
HWConfig hw_non_default() {
    HWConfig c;
    c.multiplicative = true;
    c.error_horizon_length = 3;
    c.use_full_error_history = false;
    c.num_held_out = 2;
    c.selector.emplace(0.5, 24);
    c.samples_per_season = 12;
    // One more than the selector's longest season of 24, so that the two cannot be mistaken for
    // each other when read back.
    c.max_samples_per_season = 25;
    c.training_season_count = 4;
    c.training_sample_count = 40;
    c.forced_initialization = false;
    c.damped = true;
    c.variance_scale_threshold_percent = 2.5;
    c.training_error_metric = ErrorMetric::SMAPE;
    c.limit_parameter_search = false;
    c.refine_fit = false;
    return c;
}

// States of format 1 written by the field-by-field code (default configuration; the
// one above with the longest season 24 and 3 training seasons; ARIMA(4, false, true,
// 50, 1, 3, 1, 0, 2); ARMA(7, 1, 2, 0, 3)).
constexpr const char *kHWDefaultState =
    "5a54454e010002000001000000000000000100000000000000000000000000000000000000000000000000020000000000000000"
    "000000000000000100000000000000f03f0401";
constexpr const char *kHWState =
    "5a54454e0100020001030000000000000000020000000000000001000000000000e03f18000000000000000c0000000000000018"
    "0000000000000003000000000000002800000000000000000100000000000004400700";
constexpr const char *kARIMAState =
    "5a54454e010004000004000000000000000001320000000000000001000000000000000300000000000000010000000000000000"
    "000000000000000200000000000000";
constexpr const char *kARMAState =
    "5a54454e010004000101000000000000000100070000000000000001000000000000000200000000000000000000000000000000"
    "000000000000000300000000000000";

}  // namespace

TEST(ConfigFields, HoltWintersStateBytesAreUnchanged) {
    HWConfig c = hw_non_default();
    EXPECT_EQ(HWSAlgorithm(c).to_bytes(), hw_state_by_hand(c));
    // The second pass covers the absent selector and the other value of the switch.
    c.selector.reset();
    c.refine_fit = true;
    EXPECT_EQ(HWSAlgorithm(c).to_bytes(), hw_state_by_hand(c));
    // The fields of format 1 keep their bytes; the switch follows them.
    EXPECT_EQ(hex(HWSAlgorithm(HWConfig{}).to_bytes()), as_current(kHWDefaultState, "01"));
    c = hw_non_default();
    // The stored state was written with 24 and 3 here, so the configuration is brought in line
    // with it before the bytes are compared.
    c.max_samples_per_season = 24;
    c.training_season_count = 3;
    EXPECT_EQ(hex(HWSAlgorithm(c).to_bytes()), as_current(kHWState, "00"));
}

TEST(ConfigFields, HoltWintersStatesOfTheFirstFormatReadWithTheGridAlone) {
    HWConfig expected = hw_non_default();
    expected.max_samples_per_season = 24;
    expected.training_season_count = 3;
    const std::vector<std::pair<HWConfig, const char *>> cases{{HWConfig{}, kHWDefaultState}, {expected, kHWState}};
    for (const auto &[stored, bytes] : cases) {
        const std::string v1 = hw_state_by_hand(stored, 1);
        // Ties the hand-written writer to the stored bytes first, so the reads below start from a
        // state known to match format 1.
        EXPECT_EQ(hex(v1), bytes);
        const auto back = HWSAlgorithm::from_bytes(v1);
        EXPECT_FALSE(back->config().refine_fit);  // fitted before the refinement existed
        // Writing the restored configuration again gives the current format with the switch off,
        // even where the stored configuration had it on.
        HWConfig same = stored;
        same.refine_fit = false;
        EXPECT_EQ(back->to_bytes(), HWSAlgorithm(same).to_bytes());
        // The extra byte 1 would be a valid switch. It must still be refused, because the version
        // decides which fields exist, not the number of bytes left.
        EXPECT_THROW(HWSAlgorithm::from_bytes(v1 + std::string(1, '\1')), EngineError);  // trailing bytes
    }
    // The current format needs the switch.
    const std::string v2 = HWSAlgorithm(HWConfig{}).to_bytes();
    // Without its last byte the state lacks the switch. Under the current version that is an error
    // and must not fall back to off as it does for format 1.
    EXPECT_THROW(HWSAlgorithm::from_bytes(v2.substr(0, v2.size() - 1)), EngineError);
    EXPECT_TRUE(HWSAlgorithm::from_bytes(v2)->config().refine_fit);
}

TEST(ConfigFields, HoltWintersStateWrittenByHandReadsEveryField) {
    // Reading hand-written bytes keeps the library's writer out of the check: a pair of fields
    // swapped in both its writer and its reader would survive a plain round trip.
    const HWConfig c = HWSAlgorithm::from_bytes(hw_state_by_hand(hw_non_default()))->config();
    EXPECT_TRUE(c.multiplicative);
    EXPECT_EQ(c.error_horizon_length, 3);
    EXPECT_FALSE(c.use_full_error_history);
    EXPECT_EQ(c.num_held_out, 2);
    ASSERT_TRUE(c.selector.has_value());
    EXPECT_EQ(c.selector->sub_season_percent_delta(), 0.5);
    EXPECT_EQ(c.selector->max_season_length(), 24);
    EXPECT_EQ(c.samples_per_season, 12);
    EXPECT_EQ(c.max_samples_per_season, 25);
    EXPECT_EQ(c.training_season_count, 4);
    EXPECT_EQ(c.training_sample_count, 40);
    EXPECT_FALSE(c.forced_initialization);
    EXPECT_TRUE(c.damped);
    EXPECT_EQ(c.variance_scale_threshold_percent, 2.5);
    EXPECT_EQ(c.training_error_metric, ErrorMetric::SMAPE);
    EXPECT_FALSE(c.limit_parameter_search);
    EXPECT_FALSE(c.refine_fit);

    HWConfig plain;
    plain.samples_per_season = 7;
    // With the selector absent, the reader has to go straight on to the season length. If it
    // skipped the selector's 16 bytes anyway, the 7 would not come back.
    const HWConfig back = HWSAlgorithm::from_bytes(hw_state_by_hand(plain))->config();
    EXPECT_FALSE(back.selector.has_value());
    EXPECT_EQ(back.samples_per_season, 7);
    EXPECT_TRUE(back.refine_fit);

    std::string bad = hw_state_by_hand(hw_non_default());
    // The last three bytes are the metric, the search limit flag and the switch. The count is the
    // first index past the valid metrics.
    bad[bad.size() - 3] = static_cast<char>(kErrorMetricCount);  // the metric index
    EXPECT_THROW(HWSAlgorithm::from_bytes(bad), EngineError);
    bad = hw_state_by_hand(hw_non_default());
    // Flags accept only 0 and 1; a 2 is refused and not read as true.
    bad.back() = 2;  // the switch is a flag
    EXPECT_THROW(HWSAlgorithm::from_bytes(bad), EngineError);
}

TEST(ConfigFields, ARIMAStateBytesAreUnchangedAndReadEveryField) {
    const ARIMAConfig arima = ARIMAConfig::arima(4, false, true, 50, 1, 3, 1, 0, 2);
    const ARIMAConfig arma = ARIMAConfig::arma_model(7, 1, 2, 0, 3);
    // The ARMA form takes neither a differencing order nor a force flag, yet its state has the
    // same fields in the same order.
    EXPECT_EQ(hex(RegularARIMAAlgorithm(arima).to_bytes()), as_current(kARIMAState));
    EXPECT_EQ(hex(RegularARIMAAlgorithm(arma).to_bytes()), as_current(kARMAState));
    EXPECT_EQ(RegularARIMAAlgorithm(arima).to_bytes(), arima_state_by_hand(arima));
    // Reading format 1 and writing it again changes only the version digits, since these
    // configurations gained no field.
    for (const char *stored : {kARIMAState, kARMAState})  // format 1 reads as it was written
        EXPECT_EQ(hex(RegularARIMAAlgorithm::from_bytes(unhex(stored))->to_bytes()), as_current(stored));

    ARIMAConfig odd = arima;
    // The lower bound 6 now exceeds the upper bound 2, and the state is still read: from_bytes
    // returns the orders as stored.
    odd.q_min = 6;  // every integer distinct, so a swapped pair shows
    odd.error_horizon_length = 9;
    const auto back = RegularARIMAAlgorithm::from_bytes(arima_state_by_hand(odd));
    const ARIMAConfig &c = back->config();
    EXPECT_FALSE(c.arma);
    EXPECT_EQ(c.error_horizon_length, 9);
    EXPECT_FALSE(c.use_full_error_history);
    EXPECT_TRUE(c.force_model);
    EXPECT_EQ(c.min_training_data, 50);
    EXPECT_EQ(std::vector<std::int64_t>({c.p_min, c.p_max, c.d, c.q_min, c.q_max}),
              std::vector<std::int64_t>({1, 3, 1, 6, 2}));
    // The stored flag selects the class of the object, although the call goes through the ARIMA
    // class. The owning pointer is a temporary that lives until the end of the full expression,
    // long enough for the cast and the null test.
    EXPECT_NE(dynamic_cast<const RegularARMAAlgorithm *>(
                  RegularARIMAAlgorithm::from_bytes(arima_state_by_hand(arma)).get()),
              nullptr);
}
