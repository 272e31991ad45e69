// Detector catalogues as typed tables: each module declares its detectors once, as
// `DetectorSpec` rows (name, factory, score sign, score method), and the tables Python sees
// (a list of (detector, sign, method) triples, or a dictionary of them by name, or of the
// detectors alone) are generated from those rows.  Code that takes a detector from a
// table Python sees reads the table's value through `DetectorEntry::of`, in one place.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <vector>

namespace zentra::py {

// One detector of a catalogue.
struct DetectorSpec {
    const char *name;                        // its key in a keyed table; nullptr in a ranked list
    std::function<pybind11::object()> make;  // the detector, made when the table is first read
    int score_sign = 1;                      // the detector wrapper's `score_sign`
    const char *score_method = nullptr;      // the wrapper's `predict_function`: the method that scores a row
};

// A value of a table of triples, read: the detector object the table holds (never a copy),
// its score sign and its score method, as the table holds them.
struct DetectorEntry {
    pybind11::object detector, score_sign, score_method;

    static DetectorEntry of(pybind11::handle value) {
        pybind11::object v = pybind11::reinterpret_borrow<pybind11::object>(value);
        return {v[pybind11::int_(0)], v[pybind11::int_(1)], v[pybind11::int_(2)]};
    }
    // The detector alone, for a builder that reads nothing else of the value.
    static pybind11::object detector_of(pybind11::handle value) {
        return pybind11::reinterpret_borrow<pybind11::object>(value)[pybind11::int_(0)];
    }
};

// The triple (detector, sign, method) of a row, its detector made now.
inline pybind11::tuple detector_triple(const DetectorSpec &row) {
    return pybind11::make_tuple(row.make(), row.score_sign, row.score_method);
}

// The ranked list of triples, in row order.
inline pybind11::list ranked_triples(const std::vector<DetectorSpec> &rows) {
    pybind11::list out;
    for (const DetectorSpec &row : rows) out.append(detector_triple(row));
    return out;
}

// The dictionary of triples by name, in row order.
inline pybind11::dict keyed_triples(const std::vector<DetectorSpec> &rows) {
    pybind11::dict out;
    for (const DetectorSpec &row : rows) out[row.name] = detector_triple(row);
    return out;
}

// The dictionary of the detectors alone by name, in row order.
inline pybind11::dict keyed_detectors(const std::vector<DetectorSpec> &rows) {
    pybind11::dict out;
    for (const DetectorSpec &row : rows) out[row.name] = row.make();
    return out;
}

}  // namespace zentra::py
