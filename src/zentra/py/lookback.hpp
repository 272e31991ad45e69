// A look-back window setting as a declared parameter type: "an integer or a list of
// look-backs" (one entry per feature column: a row count, or a list of lags).
//
//   struct P { zp::Lookback lookback_win; ... };
//   d.param("lookback_win", &P::lookback_win, 5, "...").shown_as("int or list");
//   const auto p = zp::read<P>(self);
//   if (auto L = p.lookback_win.largest()) ...   // the typed form
//   else ... p.lookback_win.given() ...          // anything else, handed on as given
//
// Reading never refuses a value: the class stores exactly what the caller passed
// (get_params and clone see it unchanged), and a bad value is refused, with the text it
// always had, where the windowing checks it (fit or transform), not when it is read.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zentra/py/convert.hpp"

namespace zentra::py {

class Lookback {
public:
    // One entry of a list setting, read as an index would be (numpy integers and bools too).
    struct Entry {
        enum class Kind : std::uint8_t {
            rows,      // an integer: the last `rows` rows of its column (0: all rows)
            lags,      // a list of integer lags (1: the window's last row)
            other,     // neither an integer nor a list
            too_large  // an integer outside the 64-bit range
        };
        Kind kind = Kind::other;
        std::int64_t rows = 0;
        std::vector<std::int64_t> lags;  // the lags up to the first one that is not an integer
        bool bad_lag = false;            // a lag that is not an integer (or too large) follows `lags`
        bool too_large_lag = false;      // that lag is an integer outside the 64-bit range
    };

    Lookback() = default;
    explicit Lookback(py::handle given);

    // The value as given (stored, listed and handed on unchanged).
    const py::object &given() const { return given_; }
    // An integer (not a bool, which the windowing refuses as a window length).
    bool scalar() const { return scalar_; }
    bool is_list() const { return is_list_; }
    // The scalar's value (0 unless scalar()).
    std::int64_t value() const { return value_; }
    // The entries of a list setting, in order (empty for a scalar).
    const std::vector<Entry> &entries() const { return entries_; }
    // The setting is fully typed: a scalar, or a list whose entries are integers or non-empty
    // lists of integers, no bools anywhere.
    bool typed() const { return typed_; }
    // The largest look-back of a typed setting (the scalar; for a list the largest entry, a lag
    // list counting as its largest lag plus one, -1 for an empty list); nullopt when the setting
    // is not typed (the windowing's own rules then judge the given value).
    std::optional<std::int64_t> largest() const;

private:
    py::object given_ = py::none();
    bool scalar_ = false;
    bool is_list_ = false;
    bool typed_ = false;
    std::int64_t value_ = 0;
    std::vector<Entry> entries_;
};

template <>
struct Converter<Lookback> {
    static std::string type_text() { return "int or list of look-backs"; }
    static Lookback from(py::handle h, const Where &) { return Lookback(h); }
};

}  // namespace zentra::py
