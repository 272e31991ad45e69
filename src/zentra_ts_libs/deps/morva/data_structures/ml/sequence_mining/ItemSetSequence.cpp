// ItemSetSequence: a sequence of item-sets for the engine's sequence matchers.
#include <cmath>
#include <memory>

#include "zentra/engine/ml/sequence_matcher.hpp"
#include "zentra/py/module.hpp"
#include "zentra/domain/morva/convert.hpp"
#include "zentra/py/values.hpp"
#include "zentra/py/objects.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zm = zentra::py::morva;
namespace seq = zentra::engine::seq;

namespace {

// Converts a Python collection of item-sets into one engine sequence object. The constructor walks
// the sets in order, turns each item into a text or a double through item_of, and drops repeats
// within a set. The engine object is stored on the instance only once the whole input has been
// accepted, so bad input leaves the attribute unset. Length and repr both go back to that object.
struct ItemSetSequenceParams {
    template <class D>
    static void declare(D &d) {
        d.param("itemsets", zp::required,
                "The item-sets in order, each a collection (set, list, tuple, ...) of items; an item is a number "
                "(compared by value: 1 equals 1.0) or a text.");
    }
};

seq::Item item_of(py::handle item, std::size_t set) {
    // Texts are tested first and stay texts, so "1" is not turned into the number 1.
    if (PyUnicode_Check(item.ptr())) return seq::Item{item.cast<std::string>()};
    // A Python bool is a subclass of int, so it is shut out explicitly; True falls through to the
    // TypeError below instead of becoming 1.0.
    if (!PyBool_Check(item.ptr()) && zp::is_real_number(item)) {
        const double d = py::float_(py::reinterpret_borrow<py::object>(item)).cast<double>();
        // An integer must survive the round trip through a double. 2**53 does, but 2**53 + 1
        // rounds to 2**53 and is refused, as it would otherwise compare equal to its neighbour.
        // The isfinite test comes first because Python cannot convert an infinity back to an
        // integer.
        if (PyLong_Check(item.ptr()) && !(std::isfinite(d) && py::int_(py::float_(d)).equal(item)))
            zp::raise(PyExc_ValueError, "ItemSetSequence(): item " + py::repr(item).cast<std::string>() +
                                            " of item-set " + std::to_string(set) +
                                            " is an integer too large to compare by value");
        return seq::Item{d};
    }
    zp::raise(PyExc_TypeError, "ItemSetSequence(): item " + py::repr(item).cast<std::string>() + " of item-set " +
                                   std::to_string(set) + " must be a number or a text, not " +
                                   Py_TYPE(item.ptr())->tp_name);
}

void init(py::object self, py::object itemsets) {
    // Text and bytes are iterable themselves, so they are refused by type; otherwise the error
    // would blame their first element rather than the argument.
    if (PyUnicode_Check(itemsets.ptr()) || PyBytes_Check(itemsets.ptr()) || !zp::has_callable_attr(itemsets, "__iter__"))
        zp::raise(PyExc_TypeError, std::string("ItemSetSequence(): argument 'itemsets' must be a sequence of item-sets, "
                                               "not ") + Py_TYPE(itemsets.ptr())->tp_name);
    auto sequence = std::make_shared<seq::ItemSetSequence>();
    std::size_t index = 0;
    for (py::handle set : itemsets) {
        if (PyUnicode_Check(set.ptr()) || PyBytes_Check(set.ptr()) || !zp::has_callable_attr(set, "__iter__"))
            zp::raise(PyExc_TypeError, "ItemSetSequence(): item-set " + std::to_string(index) +
                                           " must be a collection of items, not " + Py_TYPE(set.ptr())->tp_name);
        std::vector<seq::Item> items;
        for (py::handle item : set) {
            seq::Item it = item_of(item, index);
            // The first of several equal items is kept, so [1, 1.0, "a"] gives two items. The
            // search is linear, so the cost grows with the square of the number of distinct items
            // in a set.
            if (std::find(items.begin(), items.end(), it) == items.end()) items.push_back(std::move(it));
        }
        sequence->itemsets.push_back(std::move(items));
        // Counts from 0 and serves only to name the item-set in error messages.
        ++index;
    }
    // An empty item-set still counts as one, so [[]] is accepted while [] is refused.
    if (sequence->itemsets.empty())
        zp::raise(PyExc_ValueError, "ItemSetSequence(): an item-set sequence needs at least one item-set");
    self.attr("_j_itemset_sequence") = py::cast(sequence);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Item-set sequences for the sequence matchers.";
    zm::use_engine(m);
    zp::ClassBuilder c(m, "ItemSetSequence", {},
                       "A sequence of item-sets (`_j_itemset_sequence`: its engine object); an empty item-set is "
                       "contained in every observation.");
    c.init_custom<ItemSetSequenceParams>(init, "The sequence of the given item-sets, in order.");
    c.def("__len__", "(self)", [](py::object self) { return py::len(self.attr("_j_itemset_sequence")); });
    c.def("__repr__", "(self)", [](py::object self) {
        return "ItemSetSequence(" + py::repr(self.attr("_j_itemset_sequence").attr("itemsets")()).cast<std::string>() + ")";
    });
    c.finish();
}
