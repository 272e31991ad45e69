// Vector autoregression (lag choice, least squares, forecasts, state) and the model file.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "zentra/engine/core/error.hpp"
#include "zentra/engine/forecasting/arima.hpp"
#include "zentra/engine/forecasting/forecasting_model.hpp"
#include "zentra/engine/forecasting/model_file.hpp"
#include "zentra/engine/forecasting/var.hpp"

using namespace zentra::engine;

namespace {

// A stable VAR(2) over two series: y_t = c + A1 y_{t-1} + A2 y_{t-2} + e_t.
std::vector<double> simulate_var2(std::size_t n, unsigned seed) {
    // Both equations have nonzero second-lag terms, so order 2 is the true order that the lag
    // choice should find.
    const double c[2] = {0.5, -0.2};
    const double a1[2][2] = {{0.5, 0.1}, {-0.2, 0.4}};
    const double a2[2][2] = {{-0.3, 0.0}, {0.1, -0.2}};
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> nd(0.0, 1.0);
    // The recursion starts from zeros, so 100 extra rows run first to let that start fade; at two
    // values a row, they are the 200 values dropped on return.
    std::vector<double> y(2 * (n + 100), 0.0);
    for (std::size_t t = 2; t < n + 100; ++t)
        for (int r = 0; r < 2; ++r) {
            double v = c[r] + nd(gen);
            for (int s = 0; s < 2; ++s) v += a1[r][s] * y[2 * (t - 1) + s] + a2[r][s] * y[2 * (t - 2) + s];
            y[2 * t + r] = v;
        }
    return {y.begin() + 200, y.end()};
}

std::vector<std::int64_t> ticks(std::size_t n, std::int64_t start = 0) {
    std::vector<std::int64_t> t(n);
    for (std::size_t i = 0; i < n; ++i) t[i] = start + static_cast<std::int64_t>(i);
    return t;
}

}  // namespace

TEST(EngineVAR, FixedOrderEqualsStackedLeastSquares) {
    const std::size_t n = 400, k = 2;
    const auto y = simulate_var2(n, 7);
    // The last argument is the largest order to try. The order must come out as 2, since the
    // reference design and the index arithmetic below are built for two lags.
    const VARFit f = fit_var(y.data(), n, k, 5);
    ASSERT_EQ(f.order, 2u);
    // Reference: the stacked design [1, y_{t-1}, y_{t-2}] solved by a QR.
    Eigen::MatrixXd z(n - 2, 1 + 2 * k), target(n - 2, k);
    // Rows start at t = 2, the first with both lags present, so the chosen order is expected to be
    // refitted on n - 2 rows and not on the shorter sample left by five lags.
    for (std::size_t t = 2; t < n; ++t) {
        z(t - 2, 0) = 1.0;
        for (std::size_t i = 1; i <= 2; ++i)
            for (std::size_t c = 0; c < k; ++c) z(t - 2, 1 + (i - 1) * k + c) = y[(t - i) * k + c];
        for (std::size_t c = 0; c < k; ++c) target(t - 2, c) = y[t * k + c];
    }
    const Eigen::MatrixXd b = z.householderQr().solve(target);
    for (std::size_t r = 0; r < k; ++r) {
        EXPECT_NEAR(f.intercept[r], b(0, r), 1e-10);
        // Lags are stored by lag, then equation, then predictor, while b has one column per
        // equation. For lag index 1, equation 0, predictor 1, that is lags[5] against b(4, 0).
        for (std::size_t i = 0; i < 2; ++i)
            for (std::size_t c = 0; c < k; ++c)
                EXPECT_NEAR(f.lags[(i * k + r) * k + c], b(1 + i * k + c, r), 1e-10);
    }
    // One criterion value for each order from 0 to 5.
    ASSERT_EQ(f.aic.size(), 6u);
}

TEST(EngineVAR, NoiseFreeRecursionForecastsExactly) {
    // y_t = 1 + 0.5 y_{t-1} on one series, with a second series equal to 2 y: the
    // forecasts continue the recursion whatever order the criterion picks.
    const std::size_t n = 40;
    VectorAutoregression v;
    double x = 5.0;
    std::vector<double> last;
    for (std::size_t t = 0; t < n; ++t) {
        // The sine term keeps the second series from being an exact multiple of the first, which
        // would make the lag columns dependent.
        const double row[2] = {x, 2.0 * x + std::sin(static_cast<double>(t))};
        v.update(static_cast<std::int64_t>(t), row, 2);
        // x moves on after the update, so when the loop ends it holds the value for time n, the
        // first one to be forecast.
        x = 1.0 + 0.5 * x;
    }
    ASSERT_TRUE(v.is_initialized());
    const auto f = v.forecast(3);
    ASSERT_EQ(f.size(), 3u);
    for (int h = 0; h < 3; ++h) {
        EXPECT_NEAR(f[h][0], x, 1e-8);
        x = 1.0 + 0.5 * x;
    }
}

TEST(EngineVAR, InitialisationCountAndRefusals) {
    VectorAutoregression v;
    EXPECT_THROW(v.forecast(1), EngineError);
    const auto y = simulate_var2(30, 3);
    const auto t = ticks(30);
    // 19 rows are one short of the initialisation count, so the next single update is the one that
    // triggers the fit.
    v.update_batch(t.data(), y.data(), 19, 2);
    EXPECT_FALSE(v.is_initialized());
    EXPECT_THROW(v.coefficients(), EngineError);
    // Row 19 starts at value 38, two values to a row.
    v.update(19, y.data() + 38, 2);
    EXPECT_TRUE(v.is_initialized());  // 10 + 5 * 2 rows
    EXPECT_EQ(v.forecast(4).size(), 4u);
    EXPECT_THROW(v.forecast(0), EngineError);
    const double three[3] = {1, 2, 3};
    // Time 20 is still free here, so the refusal comes from the row width, and in the next check
    // from the NaN. Both must leave the model unchanged, as the final count shows.
    EXPECT_THROW(v.update(20, three, 3), EngineError);
    const double nan_row[2] = {1.0, NAN};
    EXPECT_THROW(v.update(20, nan_row, 2), EngineError);
    // Time 19 was already taken, and a repeated time is refused.
    EXPECT_THROW(v.update(19, y.data(), 2), EngineError);
    // A refused batch takes nothing, even its valid leading rows.
    const std::int64_t bad_t[2] = {30, 30};
    // The length 1 means just the first tick is read, so this batch is accepted and moves the last
    // time to 30.
    v.update_batch(bad_t, y.data(), 1, 2);
    EXPECT_THROW(v.update_batch(bad_t, y.data(), 2, 2), EngineError);
    // 19 from the first batch, one single update and one from the accepted batch; the refused
    // calls add nothing.
    EXPECT_EQ(v.count(), 21);
    EXPECT_EQ(v.last_time_updated(), 30);
}

TEST(EngineVAR, HistoryWindowFitsTheLastRows) {
    const std::size_t n = 300;
    const auto y = simulate_var2(n, 11);
    const auto t = ticks(n);
    VectorAutoregression windowed(50);
    windowed.update_batch(t.data(), y.data(), n, 2);
    // Fits the last 50 rows directly, starting at value 500. Exact equality is asked for because
    // both fits should run the same arithmetic on the same rows.
    const VARFit ref = fit_var(y.data() + (n - 50) * 2, 50, 2, 5);
    const VARFit &got = windowed.coefficients();
    EXPECT_EQ(got.order, ref.order);
    EXPECT_EQ(got.intercept, ref.intercept);
    EXPECT_EQ(got.lags, ref.lags);
    // A window below the initialisation count is raised to it.
    VectorAutoregression tiny(3);
    tiny.update_batch(t.data(), y.data(), n, 2);
    // With two series the initialisation count is 10 + 5 * 2 = 20, so a window of 3 must behave as
    // one of 20.
    const VARFit ref20 = fit_var(y.data() + (n - 20) * 2, 20, 2, 5);
    EXPECT_EQ(tiny.coefficients().lags, ref20.lags);
}

TEST(EngineVAR, StateRoundTripAndForgedStates) {
    const auto y = simulate_var2(120, 5);
    const auto t = ticks(120);
    // The window of 80 is shorter than the 120 rows, so the state is saved after old rows have
    // left the window.
    VectorAutoregression v(80);
    v.update_batch(t.data(), y.data(), 120, 2);
    const std::string bytes = v.to_bytes();
    const auto back = VectorAutoregression::from_bytes(bytes);
    EXPECT_EQ(back->to_bytes(), bytes);
    EXPECT_EQ(back->forecast(5), v.forecast(5));
    // Tries prefixes seven bytes apart, starting with the empty one; a cut inside any field has to
    // raise the engine's own error.
    for (std::size_t cut = 0; cut < bytes.size(); cut += 7)
        EXPECT_THROW(VectorAutoregression::from_bytes(bytes.substr(0, cut)), EngineError) << cut;
    // A forged row count far beyond the bytes present is refused before allocating.
    std::string forged = bytes;
    // Offset 37 follows the field widths that to_bytes writes before the count. A change to that
    // layout must be matched here, or the test corrupts some other field.
    const std::size_t len_at = 8 + 8 + 4 + 1 + 8 + 8;
    for (int i = 0; i < 4; ++i) forged[len_at + i] = '\xff';
    EXPECT_THROW(VectorAutoregression::from_bytes(forged), EngineError);
    // Rows that do not fill whole rows of k values.
    VectorAutoregression odd;
    const double one[1] = {1.0};
    odd.update(0, one, 1);
    std::string wrong_k = odd.to_bytes();
    // Byte 16 holds the number of series. Raising it from 1 to 2 leaves one stored value, which
    // cannot make a row of two.
    wrong_k[8 + 8] = 2;
    EXPECT_THROW(VectorAutoregression::from_bytes(wrong_k), EngineError);
}

TEST(EngineModelFile, ReadsWhatToBytesWroteAndRefusesOthers) {
    // The process id in the name keeps test processes running at the same time out of each other's
    // files.
    const auto dir = std::filesystem::temp_directory_path() / ("zentra_model_file_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "model.bin").string();
    ForecastingModel m(RegularARMAAlgorithm(ARIMAConfig::arma_model(-1, 0, 2, 0, 1)).create_model());
    for (int t = 0; t < 80; ++t) m.update(t, std::sin(0.3 * t) + 0.01 * t);
    ASSERT_TRUE(m.is_initialized());
    write_model_file(path, m);
    const auto back = read_model_file(path);
    EXPECT_EQ(back->to_bytes(), m.to_bytes());
    EXPECT_EQ(back->forecast_at(85), m.forecast_at(85));

    auto write = [&](const std::string &bytes) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before a reader opens the path.
        std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
    };
    const std::string good = m.to_bytes();
    // The file has a valid beginning and lacks its last three bytes, so checking the header alone
    // would not catch it.
    write(good.substr(0, good.size() - 3));
    EXPECT_THROW(read_model_file(path), EngineError);
    write("not a model at all");
    EXPECT_THROW(read_model_file(path), EngineError);
    write(VectorAutoregression().to_bytes());  // an engine state of another type
    EXPECT_THROW(read_model_file(path), EngineError);
    EXPECT_THROW(read_model_file((dir / "missing.bin").string()), EngineError);
    // A directory can exist and still not be readable as a file, so it needs its own case beside
    // the missing path.
    EXPECT_THROW(read_model_file(dir.string()), EngineError);

    // a NUL ends the path the system sees: the file before it is neither read nor written over
    write(good);
    // The explicit length 7 keeps the NUL and the six characters after it; built from the literal
    // alone, the string would be empty.
    const std::string nul = path + std::string("\0.other", 7);
    // Caught by hand because the message is checked too: it must show the NUL as an escape and
    // keep the text after it.
    try {
        read_model_file(nul);
        ADD_FAILURE() << "a path holding a NUL was read";
    } catch (const EngineError &e) {
        EXPECT_EQ(std::string(e.what()), "model file '" + path + "\\x00.other': embedded null byte");
    }
    EXPECT_THROW(read_stored_model(nul), EngineError);
    write("kept");
    EXPECT_THROW(write_model_file(nul, m), EngineError);
    EXPECT_EQ(std::filesystem::file_size(path), 4u);  // not written over
    write(good);
    EXPECT_EQ(read_model_file(path)->to_bytes(), good);
    std::filesystem::remove_all(dir);
}

TEST(EngineModelFile, ErrorsShowThePathAsUtf8) {
    EXPECT_EQ(shown_path("models/caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x88.bin"),
              "models/caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x88.bin");
    // The length 6 carries the string past its NUL. Control bytes and 0x7f are written as
    // two-digit hex escapes, while the letters stay as they are.
    EXPECT_EQ(shown_path(std::string("a\0b\tc\x7f", 6)), "a\\x00b\\x09c\\x7f");
    // no UTF-8: a stray byte, a cut sequence, an overlong form, a surrogate, beyond U+10FFFF
    EXPECT_EQ(shown_path("\xff|\xc3|\xe2\x82|\xc0\xaf|\xed\xa0\x80|\xf4\x90\x80\x80"),
              "\\xff|\\xc3|\\xe2\\x82|\\xc0\\xaf|\\xed\\xa0\\x80|\\xf4\\x90\\x80\\x80");
}

TEST(EngineModelFile, StoredModelMayBeADynamicSelection) {
    const auto dir = std::filesystem::temp_directory_path() / ("zentra_stored_model_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "model.bin").string();
    auto write = [&](const std::string &bytes) {
        std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
    };
    DynamicSelection s(4, 16);
    for (int t = 0; t < 40; ++t) s.update(t, 5.0 + 0.2 * t + std::sin(0.7 * t));
    ASSERT_TRUE(s.is_initialized());
    write(s.to_bytes());
    StoredModel stored = read_stored_model(path);
    // Exactly one of the two pointers is set, and it tells the caller which kind of model the file
    // held.
    ASSERT_TRUE(stored.selection && !stored.model);
    EXPECT_EQ(stored.selection->to_bytes(), s.to_bytes());
    EXPECT_EQ(stored.selection->forecast_at(45), s.forecast_at(45));
    EXPECT_THROW(read_model_file(path), EngineError);  // the single-model reader keeps refusing it

    ForecastingModel m(RegularARMAAlgorithm(ARIMAConfig::arma_model(-1, 0, 2, 0, 1)).create_model());
    for (int t = 0; t < 80; ++t) m.update(t, std::sin(0.3 * t));
    write(m.to_bytes());
    // Assigning over the earlier result must also clear its selection, which the next check relies
    // on.
    stored = read_stored_model(path);
    ASSERT_TRUE(stored.model && !stored.selection);
    EXPECT_EQ(stored.model->to_bytes(), m.to_bytes());

    const std::string cut = s.to_bytes();
    write(cut.substr(0, cut.size() - 5));
    EXPECT_THROW(read_stored_model(path), EngineError);
    std::filesystem::remove_all(dir);
}
