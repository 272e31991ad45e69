// SRU.compute_prediction_deviations: the one-step predictions of the loaded networks over test
// rows, scored against the next row.
//
// The loop over steps and nodes is C++.  A network of the SRU network class whose `forward` is
// the class's own runs through the C++ SRU step (zentra/nn/sru.hpp) on the module's own
// tensors, without the GIL and without gradient tracking; any other network is called through
// its `forward` (and `eval`) as Python code would call it.  The names of every step are looked
// up first (the plan); a lookup that fails ends the plan there, the steps before it run, and
// the error is raised after the networks took the states they reached.  An interrupt met while
// the plan is made ends the call at once, with every network as it was.
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sru_net.hpp"
#include "zentra/py/nn/sru_tensors.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/nn/tensor_bridge.hpp"
#include "zentra/py/nn/thread_cap.hpp"
#include "zentra/nn/sru.hpp"
#include "zentra/py/interrupts.hpp"

namespace zentra_sru {

namespace zp = zentra::py;
namespace zn = zentra::nn;
namespace zb = zentra::nn::python;

namespace {

enum class StateMode { keep, model, zero };

// One network met in the plan (one per network object, whatever names it is filed under).
struct Net {
    py::object module;
    bool own = false;
    // the own step's tensors
    zn::SruWeights weights;
    at::Tensor mask;
    std::int64_t scales = 0;
    at::Tensor start;  // u_t_prev when the call began
    at::Tensor state;  // the carried state
    zn::SruStep last;
    bool stepped = false;
};

// One prediction: network `net` at step `step` for the node block at `position`.
struct Task {
    std::int64_t step;
    std::int64_t position;
    std::size_t net;
    py::object stored_py;  // the node's stored state
    at::Tensor stored;
    std::string name;      // for messages
};

bool runs_own_forward(py::handle module, py::handle net_class) {
    const int sub = PyObject_IsInstance(module.ptr(), net_class.ptr());
    if (sub < 0) throw py::error_already_set();
    if (sub == 0) return false;
    static PyObject *const forward = PyUnicode_InternFromString("forward");
    PyObject *mine = _PyType_Lookup(Py_TYPE(module.ptr()), forward);
    PyObject *theirs = _PyType_Lookup(reinterpret_cast<PyTypeObject *>(net_class.ptr()), forward);
    if (!mine || mine != theirs) return false;
    PyObject **dict = _PyObject_GetDictPtr(module.ptr());
    if (dict && *dict) {
        const int has = PyDict_Contains(*dict, forward);
        if (has < 0) throw py::error_already_set();
        if (has) return false;
    }
    return true;
}

std::int64_t as_int(py::handle v) {
    py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
    if (!i) throw py::error_already_set();
    const long long n = PyLong_AsLongLong(i.ptr());
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return n;
}

// Thrown where the GIL may be released; raised as ValueError once it is held again.
struct ShapeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string wrong_length(const std::string &name, std::int64_t got, std::int64_t F) {
    return "the prediction of node " + name + " has " + std::to_string(got) + " values and its observed block " +
           std::to_string(F) + ": the rows of test_data must have n_inp_channels values";
}

// Euclidean norm of observed (F values of row `obs`) minus the prediction.
double deviation(const double *obs, std::int64_t F, const at::Tensor &prediction, const std::string &name) {
    const at::Tensor p = prediction.detach().to(at::kDouble).contiguous().cpu();
    if (p.numel() != F) throw ShapeError(wrong_length(name, p.numel(), F));
    const double *q = p.data_ptr<double>();
    double sum = 0.0;
    for (std::int64_t d = 0; d < F; ++d) {
        const double e = obs[d] - q[d];
        sum += e * e;
    }
    return std::sqrt(sum);
}

}  // namespace

py::list prediction_deviations(py::object self, py::object test_data, py::object concurrent_lists,
                               py::object hidden_state, py::handle net_class) {
    py::object names = self.attr("nodename_list");
    py::dict position_of;
    {
        std::int64_t k = 0;
        for (py::handle name : names) position_of[name] = py::int_(k++);  // a repeated name: its last position
    }
    const std::int64_t F = as_int(self.attr("n_out_channels"));
    py::object model_dict = self.attr("model_dict");
    py::object hidden_state_dict = self.attr("hidden_state_dict");
    const StateMode mode = zp::py_eq(hidden_state, py::str("model"))  ? StateMode::model
                           : zp::py_eq(hidden_state, py::str("zero")) ? StateMode::zero
                                                                      : StateMode::keep;
    const at::Tensor test = zb::to_tensor(test_data, "test_data");
    if (test.dim() != 2)
        zp::raise(PyExc_ValueError, "test_data must be a 2-D tensor (time steps x n_inp_channels), got " +
                                        std::to_string(test.dim()) + " dimension(s)");
    const std::int64_t steps = std::max<std::int64_t>(test.size(0) - 1, 0);
    const std::int64_t columns = test.size(1);

    // The plan: every (step, node) in order, until the first lookup that fails.
    std::vector<Net> nets;
    py::dict net_index;  // id(network) -> position in nets
    std::vector<Task> tasks;
    std::vector<std::size_t> step_end;  // tasks of step i: [step_end[i-1], step_end[i])
    std::optional<py::error_already_set> failure;
    try {
        for (std::int64_t i = 0; i < steps; ++i) {
            zp::check_interrupt();  // passes the catch below: nothing has changed yet
            py::object active = concurrent_lists.is_none() ? names : concurrent_lists[py::int_(i)];
            for (py::handle s : active) {
                Task t;
                t.step = i;
                t.position = as_int(position_of[s]);
                py::object module = model_dict[s];
                t.stored_py = hidden_state_dict[s];
                py::int_ key(reinterpret_cast<std::uintptr_t>(module.ptr()));
                if (!net_index.contains(key)) {
                    Net n;
                    n.module = module;
                    n.own = runs_own_forward(module, net_class);
                    if (n.own) {
                        zb::torch_errors([&] {
                            n.weights = zb::sru_weights_of(module);
                            n.mask = zb::to_tensor(zb::sru_attr(module, "A_mask"), "A_mask");
                            n.start = zb::to_tensor(zb::sru_attr(module, "u_t_prev"), "u_t_prev");
                            n.state = n.start;
                            n.scales = as_int(zb::sru_attr(module, "numScales"));
                        });
                    }
                    net_index[key] = py::int_(nets.size());
                    nets.push_back(std::move(n));
                }
                t.net = as_int(net_index[key]);
                if (mode != StateMode::keep && nets[as_int(net_index[key])].own)
                    t.stored = zb::to_tensor(t.stored_py, "the stored hidden state");
                t.name = py::str(s).cast<std::string>();
                tasks.push_back(std::move(t));
            }
            step_end.push_back(tasks.size());
        }
    } catch (py::error_already_set &e) {
        // A Ctrl-C that Python's handlers raised inside a lookup is no failed lookup (nor is an
        // exit): the call ends now, before any network has run, and not after the steps planned so far.
        if (!zp::is_exception(e) || zp::is_interrupt_error(e)) {
            zp::detail::note_interrupt_leaving();
            throw;
        }
        failure.emplace(std::move(e));
        step_end.push_back(tasks.size());  // the failing step: the nodes before the failing one run
    }

    bool all_own = true;
    for (const Net &n : nets) all_own = all_own && n.own;
    const at::Tensor values = test.detach().cpu().to(at::kDouble).contiguous();  // the observed rows, in host memory
    const double *obs = values.data_ptr<double>();
    std::vector<double> result;
    result.reserve(step_end.size());

    py::object zeros_like = zentra::py::import_module("torch").attr("zeros_like");
    // Runs the plan; the GIL is held on entry when `all_own` is false, released otherwise.
    auto run = [&] {
        std::size_t first = 0;
        for (std::size_t i = 0; i < step_end.size(); ++i) {
            zp::check_interrupt();
            const std::size_t last = step_end[i];
            double sum = 0.0;
            for (std::size_t j = first; j < last; ++j) {
                const Task &t = tasks[j];
                Net &n = nets[t.net];
                const std::int64_t lo = t.position * F;
                const at::Tensor x = test.select(0, t.step);
                if (n.own) {
                    if (mode == StateMode::model) n.state = t.stored.clone();
                    else if (mode == StateMode::zero) n.state = at::zeros_like(t.stored);
                    at::NoGradGuard no_grad;
                    n.last = zn::sru_step(n.weights, n.mask, n.state, n.scales, x);
                    n.stepped = true;
                    if (lo + F > columns) throw ShapeError(wrong_length(t.name, F, std::max<std::int64_t>(columns - lo, 0)));
                    sum += deviation(obs + (t.step + 1) * columns + lo, F, n.last.y_t, t.name);
                } else {
                    if (mode == StateMode::model) n.module.attr("u_t_prev") = t.stored_py.attr("clone")();
                    else if (mode == StateMode::zero) n.module.attr("u_t_prev") = zeros_like(t.stored_py);
                    n.module.attr("eval")();
                    py::object y = n.module.attr("forward")(zb::to_python(x));
                    const at::Tensor prediction = zb::to_tensor(y, "the prediction of forward");
                    if (lo + F > columns) throw ShapeError(wrong_length(t.name, F, std::max<std::int64_t>(columns - lo, 0)));
                    sum += deviation(obs + (t.step + 1) * columns + lo, F, prediction, t.name);
                }
            }
            if (failure && i + 1 == step_end.size()) return;  // the failing step has no score
            if (last == first) {
                // the mean of no deviations: numpy's NaN and its warning
                std::optional<::zentra::py::WithGil> gil;
                if (all_own) gil.emplace();
                py::object empty = zp::lib::numpy().attr("array")(py::list(), py::arg("dtype") = "float64");
                result.push_back(zp::lib::numpy().attr("mean")(empty).cast<double>());
            } else {
                result.push_back(sum / static_cast<double>(last - first));
            }
            first = last;
        }
    };

    // The networks take the states they reached (also when a step fails).
    auto settle = [&] {
        for (Net &n : nets) {
            if (!n.own) continue;
            const bool replaced = n.state.unsafeGetTensorImpl() != n.start.unsafeGetTensorImpl();
            if (replaced) zb::set_plain(n.module, "u_t_prev", n.state);
            if (!n.stepped) continue;
            zb::store_sru_step(n.module, n.last);
            n.module.attr("eval")();
        }
    };

    try {
        zb::torch_errors([&] {
            const auto threads = zb::follow_thread_cap();
            if (all_own) {
                ::zentra::py::WithoutGil release;
                run();
            } else {
                run();
            }
        });
    } catch (const ShapeError &e) {
        settle();
        zp::raise(PyExc_ValueError, e.what());
    } catch (...) {
        settle();
        throw;
    }
    settle();
    if (failure) throw std::move(*failure);
    py::list out;
    for (double d : result) out.append(py::float_(d));
    return out;
}

}  // namespace zentra_sru
