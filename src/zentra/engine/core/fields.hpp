// Configuration fields described once.  A configuration lists its members, in
// state order, in
//
//   template <class V> static void fields(V &&v) { v(Field{"name", "setName"}, &Config::name); ... }
//
// and its state, its settings dictionary and its builder setters are all made from
// that list.  A field type T needs write_field(StateWriter &, const T &) and
// read_field(StateReader &, T &) in this namespace (found by argument lookup).
//
// A field added after the first state format names the format version that added it
// (`since`): write_fields / read_fields leave it out, and the object writes it with
// write_added_fields at the very end of its payload; read_added_fields reads it only
// from states of that version or later, so older states keep the value the reader
// gives it before.
#pragma once

#include <cstdint>

#include "zentra/engine/core/state_io.hpp"

namespace zentra::engine {

struct Field {
    const char *name;              // key in the settings
    const char *setter = nullptr;  // builder method, when the field has one
    const char *arg = nullptr;     // name in conversion errors, when not `name`
    bool listed = true;            // shown in the settings
    std::uint16_t since = 1;       // state format version that added the field

    const char *error_name() const { return arg ? arg : name; }
};

inline void write_field(StateWriter &w, bool v) { w.boolean(v); }
inline void write_field(StateWriter &w, std::int64_t v) { w.i64(v); }
inline void write_field(StateWriter &w, double v) { w.f64(v); }
inline void read_field(StateReader &r, bool &v) { v = r.boolean(); }
inline void read_field(StateReader &r, std::int64_t &v) { v = r.i64(); }
inline void read_field(StateReader &r, double &v) { v = r.f64(); }

// The fields of the first state format, in field order.
template <class C>
void write_fields(StateWriter &w, const C &c) {
    C::fields([&](const Field &f, auto member) {
        if (f.since <= 1) write_field(w, c.*member);
    });
}

template <class C>
void read_fields(StateReader &r, C &c) {
    C::fields([&](const Field &f, auto member) {
        if (f.since <= 1) read_field(r, c.*member);
    });
}

// The fields added by later formats, in field order.
template <class C>
void write_added_fields(StateWriter &w, const C &c) {
    C::fields([&](const Field &f, auto member) {
        if (f.since > 1) write_field(w, c.*member);
    });
}

template <class C>
void read_added_fields(StateReader &r, C &c) {
    C::fields([&](const Field &f, auto member) {
        if (f.since > 1 && r.version() >= f.since) read_field(r, c.*member);
    });
}

}  // namespace zentra::engine
