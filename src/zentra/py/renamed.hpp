// One parameter declaration under two sets of names: a class tree that offers the same
// parameters as another under other names declares them with the other tree's code,
// seen through a rename table.
//
//   constexpr zp::Rename kNames[] = {{"feature_columns", "feature_col_index"}};
//   template <class D> static void declare(D &d) {
//       zp::Renamed r(d, kNames);
//       Window::declare(r);   // "feature_columns" is declared as "feature_col_index"
//   }
//
// Defaults, documentation, types and order stay those of the declaring code; only the
// names (and so the stored attributes) change.  The C++ members keep their names.
#pragma once

#include <cstring>
#include <span>
#include <utility>

namespace zentra::py {

struct Rename {
    const char *from;
    const char *to;
};

template <class D>
class Renamed {
public:
    Renamed(D &d, std::span<const Rename> table) : d_(d), table_(table) {}

    template <class... A>
    decltype(auto) param(const char *name, A &&...args) {
        return d_.param(renamed(name), std::forward<A>(args)...);
    }
    void keyword_only() { d_.keyword_only(); }
    void var_keyword(const char *name) { d_.var_keyword(renamed(name)); }

    // The name `name` has in this tree.
    const char *renamed(const char *name) const {
        for (const Rename &r : table_)
            if (std::strcmp(r.from, name) == 0) return r.to;
        return name;
    }

private:
    D &d_;
    std::span<const Rename> table_;
};

}  // namespace zentra::py
