// The LibTorch half of the SRU network module (zentra_ts_libs.deps.morva.ml.causal_modeling.
// models.SruRecurrentNet): the network class, a torch.nn.Module whose step and whose proximal
// training run in C++ on LibTorch over the module's own tensors (the tensor bridge of the neural
// layer hands them over without a copy), the trainer and the prediction-deviation loop.
//
// This module links LibTorch; the public module does not, and loads this one when its class is
// first read or one of its functions first runs.  The class is made in the public module (its
// name, its pickles and its methods' names are the public module's).
#include "_sru_net/sru_net.hpp"
#include "zentra/py/nn/sru_tensors.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/nn/tensor_bridge.hpp"
#include "zentra/py/nn/thread_cap.hpp"
#include "zentra/nn/interrupts.hpp"
#include "zentra/nn/sru.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zn = zentra::nn;
namespace zb = zentra::nn::python;

namespace {

// Defines the network class in the public module and trains it in C++ on the tensors that the
// Python object holds. Attributes of that object are the shared state: a step reads the weights,
// the mask and u_t_prev, advances u_t_prev in place, and its results are stored back as
// attributes. Training takes a direct path when the model still uses the class's own methods and
// otherwise calls them as Python methods. The training loop runs without the GIL, so hooks that
// touch Python take it back first.
const zp::LazyModule kTorch{"torch"};
const zp::LazyModule kTorchNn{"torch.nn"};
// read before the first bridged call: making the class checks that torch and LibTorch are one library
const char *const kPublicName = "zentra_ts_libs.deps.morva.ml.causal_modeling.models.SruRecurrentNet";
const zp::LazyModule kPublic{kPublicName};
const zp::LazyAttr kNetClass{kPublicName, "SruRecurrentNet"};
// Draws come from numpy's global generator, so numpy.random.seed governs them, not torch's seed.
const zp::LazyAttr kRand{"numpy.random", "rand"};
const zp::LazyAttr kPrint{"builtins", "print"};

using zb::follow_thread_cap;

py::object get(py::handle obj, const char *name) { return zb::sru_attr(obj, name); }
using zb::set_plain;
zn::SruWeights weights_of(py::handle self) { return zb::sru_weights_of(self); }
void store_step(py::handle self, const zn::SruStep &s) { zb::store_sru_step(self, s); }

// Attributes are set through Python so that torch.nn.Module registers the four Linear layers. The
// plain tensors are not Parameters, so parameters() yields just the layers' weights and biases,
// eight tensors.
void construct(py::object self, py::object n_inp_channels, py::object n_out_channels, py::object dim_iid_stats,
               py::object dim_rec_stats, py::object dim_rec_stats_feedback, py::object dim_final_stats,
               py::object A, py::object device) {
    py::object torch = kTorch();
    py::object f32 = torch.attr("float32");
    py::object f64 = torch.attr("float64");
    // Has to run before a layer is assigned: torch refuses to register a submodule on a module
    // that is not initialised.
    kTorchNn.attr("Module").attr("__init__")(self);
    self.attr("type") = py::str("srurecurrentnet");
    self.attr("n_inp_channels") = n_inp_channels;
    self.attr("n_out_channels") = n_out_channels;
    self.attr("dim_iid_stats") = dim_iid_stats;
    self.attr("dim_rec_stats") = dim_rec_stats;
    self.attr("dim_final_stats") = dim_final_stats;
    self.attr("dim_rec_stats_feedback") = dim_rec_stats_feedback;
    py::object scales = py::int_(zp::length(A));
    self.attr("numScales") = scales;

    py::list weights;
    // an integer as range() takes it (TypeError for other types)
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(dim_iid_stats.ptr()));
    if (!index) throw py::error_already_set();
    const py::ssize_t per_scale = PyNumber_AsSsize_t(index.ptr(), PyExc_OverflowError);
    // -1 can also be a genuine value, so the error indicator decides. A negative size then simply
    // adds no weights in the loop below.
    if (per_scale == -1 && PyErr_Occurred()) throw py::error_already_set();
    // Repeats each scale per_scale times in a row: A = [0, 0.5] with three iid statistics gives
    // [0, 0, 0, 0.5, 0.5, 0.5], one entry for each row of phi_tile.
    for (py::handle a : A)
        for (py::ssize_t j = 0; j < per_scale; ++j) weights.append(a);
    // The values pass through float32 before becoming double, so a scale of 0.1 is held as about
    // 0.10000000149. Building the mask directly as float64 would change results.
    py::object mask = torch.attr("tensor")(weights, py::arg("dtype") = f32).attr("reshape")(1, -1).attr("double")();
    mask.attr("requires_grad_")(false);
    self.attr("A_mask") = mask.attr("to")(device);

    // With grad set, the conversion to double is itself recorded by autograd, so the tensor stored
    // is not a leaf. Zero is exact in both types, so the detour through float32 loses nothing.
    auto zeros = [&](py::object shape, bool grad) {
        return torch.attr("zeros")(shape, py::arg("dtype") = f32, py::arg("requires_grad") = grad,
                                   py::arg("device") = device)
            .attr("double")();
    };
    py::object one = py::int_(1);
    py::object R = dim_rec_stats, I = dim_iid_stats, F = dim_rec_stats_feedback, D = dim_final_stats;
    py::object N = n_inp_channels, M = n_out_channels;
    for (py::handle size : {R, F, D, M}) zp::read_index_first(size);  // torch.zeros clears a Ctrl-C there
    self.attr("phi_t") = zeros(py::make_tuple(I, one), true);
    self.attr("phi_tile") = zeros(py::make_tuple(zp::py_mul(I, scales), one), true);
    self.attr("r_t") = zeros(py::make_tuple(F, one), true);
    self.attr("o_t") = zeros(py::make_tuple(D, one), true);
    self.attr("y_t") = zeros(py::make_tuple(M, one), true);
    // Width of the carried state: 5 recurrent statistics at 2 scales make 10 columns.
    py::object state = zp::py_mul(R, scales);
    self.attr("u_t") = zeros(py::make_tuple(one, state), true);
    // The one recurrent tensor made without gradient tracking, as it carries values between steps
    // and is overwritten in place.
    self.attr("u_t_prev") = zeros(py::make_tuple(one, state), false);

    py::object linear = kTorchNn.attr("Linear");
    // The order of these four layers fixes the order of parameters() and the order in which
    // initial weights are drawn, so swapping them changes a seeded network.
    self.attr("lin_xr2phi") = linear(zp::py_add(N, F), I, py::arg("dtype") = f64);
    self.attr("lin_r") = linear(state, F, py::arg("dtype") = f64);
    self.attr("lin_o") = linear(state, D, py::arg("dtype") = f64);
    self.attr("lin_y") = linear(D, M, py::arg("dtype") = f64);

    using zp::py_add, zp::py_mul;
    // Weights first, then one bias per layer output. With N=2, F=2, I=3, D=4, M=1 and state=10: 12
    // + 20 + 40 + 4 = 76 weights, plus 3 + 2 + 4 + 1 = 10 biases, gives 86.
    py::object count = py_mul(py_add(N, F), I);
    count = py_add(count, py_mul(state, F));
    count = py_add(count, py_mul(state, D));
    count = py_add(count, py_mul(D, M));
    count = py_add(py_add(py_add(py_add(count, I), F), D), M);
    self.attr("numParams") = count;
}

py::object forward(py::object self, py::object x_t) {
    return zb::torch_errors([&]() -> py::object {
        const auto threads = follow_thread_cap();
        // Weights, mask and state are looked up on every call, so attributes replaced between two
        // calls take effect.
        const zn::SruWeights w = weights_of(self);
        const at::Tensor mask = zb::to_tensor(get(self, "A_mask"), "A_mask");
        at::Tensor state = zb::to_tensor(get(self, "u_t_prev"), "u_t_prev");
        const at::Tensor x = zb::to_tensor(x_t, "x_t");
        const std::int64_t scales = get(self, "numScales").cast<std::int64_t>();
        zn::SruStep s;
        try {
            s = zn::sru_step(w, mask, state, scales, x);
        } catch (const c10::Error &) {
            // a bad input fails in step 2: step 1 has replaced r_t, the carried state is unchanged
            set_plain(self, "r_t", at::elu(at::linear(state.clone(), w.w_r, w.b_r)));
            throw;
        }
        // Must come before the return, which reads y_t back from the module.
        store_step(self, s);
        return get(self, "y_t");
    });
}

void reset_recurrent_stats(py::object self) {
    zb::torch_errors([&] {
        // Keeps the zeroing out of the autograd graph, and allows it even if u_t_prev was replaced
        // by a leaf that requires gradients.
        at::NoGradGuard no_grad;
        zb::to_tensor(get(self, "u_t_prev"), "u_t_prev").zero_();
    });
}

// A named object because it has two uses: define registers it on the class, and train asks it
// whether a model still runs this implementation.
const zp::Method kForward{"forward", "(self, x_t)", forward,
                          "One time step: the prediction (1, n_out_channels) for the input vector x_t, which "
                          "is also the attribute y_t; u_t_prev takes over the new statistics in place."};
const zp::Method kReset{"reset_recurrent_stats", "(self)", reset_recurrent_stats,
                        "Sets every element of the carried state u_t_prev to zero in place."};

// Trains the model in place and returns it with the loss record, a max_iter x 2 float32 tensor on
// `device`.
py::tuple train(py::object model, py::object trainingData, py::object device, std::int64_t numBatches,
                std::int64_t batchSize, std::int64_t blk_size, std::int64_t predictedIdx, std::int64_t num_features,
                std::int64_t max_iter, double lambda1, double lambda2, double lr, double lr_gamma,
                std::int64_t lr_update_gap, py::object staggerTrainWin, double stoppingThresh, py::object verbose) {
    // Called for its effect: the first read of the name makes the class. The result is not needed.
    kNetClass();
    py::object torch = kTorch();
    py::object record = torch.attr("zeros")(py::make_tuple(max_iter, 2), py::arg("dtype") = torch.attr("float32"),
                                            py::arg("device") = device);
    // With max_iter 0 no epoch runs, so these two arguments go unchecked and the record has no
    // rows.
    if (max_iter > 0) {
        if (num_features <= 0) zp::raise(PyExc_ValueError, "num_features must be positive, got " + std::to_string(num_features));
        if (lr_update_gap <= 0)
            zp::raise(PyExc_ValueError, "lr_update_gap must be positive, got " + std::to_string(lr_update_gap));
    }
    zn::SruTrainSettings s;
    s.num_batches = numBatches;
    s.batch_size = batchSize;
    s.blk_size = blk_size;
    s.predicted_idx = predictedIdx;
    s.num_features = num_features;
    s.max_iter = max_iter;
    s.lambda1 = lambda1;
    s.lambda2 = lambda2;
    s.lr = lr;
    s.lr_gamma = lr_gamma;
    s.lr_update_gap = lr_update_gap;
    // Compared as Python values, so True, 1 and 2 switch staggering on, while False, 0 and 0.0
    // leave it off.
    s.stagger = !zp::py_eq(staggerTrainWin, py::int_(0));
    s.stopping_thresh = stoppingThresh;
    s.verbose = zp::py_gt(verbose, py::int_(0));

    // Decided once, before training. Overriding either method sends both through the Python path,
    // so a customised model keeps its behaviour.
    const bool own = kForward.runs_own(model) && kReset.runs_own(model);
    zb::torch_errors([&] {
        const auto threads = follow_thread_cap();
        const zn::SruWeights w = weights_of(model);
        std::vector<at::Tensor> params;
        for (py::handle p : model.attr("parameters")()) params.push_back(zb::to_tensor(p, "a parameter"));
        const at::Tensor data = zb::to_tensor(trainingData, "trainingData");
        // Shares memory with `record`, which is how the losses reach the returned tuple.
        at::Tensor loss = zb::to_tensor(record, "the loss record");

        zn::SruTrainHooks hooks;
        zn::SruStep last;
        bool stepped = false;
        at::Tensor mask, state;
        std::int64_t scales = 0;
        if (own) {
            mask = zb::to_tensor(get(model, "A_mask"), "A_mask");
            // Read once for the whole run: every step and reset then works on this same tensor,
            // which is the model's u_t_prev.
            state = zb::to_tensor(get(model, "u_t_prev"), "u_t_prev");
            scales = get(model, "numScales").cast<std::int64_t>();
            // The hooks are called with the GIL released. This one and the forward below touch
            // only tensors and local variables, so they need not take it.
            hooks.reset = [&] {
                at::NoGradGuard no_grad;
                state.zero_();
            };
            hooks.forward = [&](const at::Tensor &x) {
                // Only the latest step is kept; its values go onto the model once, after training,
                // instead of at every step.
                last = zn::sru_step(w, mask, state, scales, x);
                stepped = true;
                return last.y_t;
            };
        } else {
            hooks.reset = [&] {
                ::zentra::py::WithGil gil;
                kReset(model);
            };
            hooks.forward = [&](const at::Tensor &x) {
                ::zentra::py::WithGil gil;
                kForward(model, zb::to_python(x));
                // The return value of forward is ignored and the prediction read from y_t, so an
                // overriding forward has to set that attribute.
                return zb::to_tensor(get(model, "y_t"), "y_t");
            };
        }
        hooks.uniform = [] {
            ::zentra::py::WithGil gil;
            return kRand()().cast<double>();
        };
        hooks.progress = [&](const zn::SruProgress &p) {
            ::zentra::py::WithGil gil;
            py::str line = py::str("Predicted Node = {:d} \t epoch = {} \t lr = {:.4f} \t Training loss = {:.4f} "
                                   "\t Fit error = {:.4f} \t Delta = {:f}")
                               .format(predictedIdx, p.epoch, p.lr, p.training_loss, p.fit_error, p.delta);
            kPrint()(line);
        };
        hooks.elapsed = [](double seconds) {
            ::zentra::py::WithGil gil;
            // Python ignores the space flag for %s, so 1.5 prints as "1.5".
            kPrint()(py::str("Elapsed time (1) = % s seconds").attr("__mod__")(seconds));
        };
        try {
            {
                ::zentra::py::WithoutGil release;
                // The inner block ends the release before a catch handler starts, so the handlers
                // hold the GIL when they set attributes and raise.
                zn::train_sru(w, params, data, loss, s, hooks);
            }
        } catch (const std::invalid_argument &e) {
            // Without a completed step `last` holds undefined tensors, hence the test of
            // `stepped`. On the Python path forward has already set the attributes.
            if (own && stepped) store_step(model, last);
            zp::raise(PyExc_ValueError, e.what());
        } catch (...) {
            // Also covers errors from the hooks, such as a Python exception in print: the model
            // takes the last completed step and the error goes on unchanged.
            if (own && stepped) store_step(model, last);
            throw;
        }
        if (own && stepped) store_step(model, last);
    });
    return py::make_tuple(model, record);
}

// Empty until define succeeds; the deviation loop compares networks with this class to choose
// between the C++ step and a Python call.
zp::Persistent g_net_class;  // the class as made here (a module attribute replaced later is not it)

py::module_ public_module() { return py::reinterpret_borrow<py::module_>(kPublic()); }

// The network class, made in the public module, with the check that torch's Python layer and the
// linked LibTorch are one library.
py::object define(py::module_ m) {
    kTorch();
    // Runs before the class is built, so a mismatch leaves no class behind.
    zb::same_torch_library(kPublicName);

    zp::ClassBuilder c(m, "SruRecurrentNet", {kTorchNn.attr("Module")},
                       "Statistical recurrent unit network of one predicted node: one time step per forward "
                       "call, multi-scale summary statistics carried from one call to the next in u_t_prev.");
    c.def("__init__",
          "(self, n_inp_channels, n_out_channels, dim_iid_stats, dim_rec_stats, dim_rec_stats_feedback, "
          "dim_final_stats, A, device)",
          construct,
          "Builds the four float64 linear layers (torch's default initialisation), the scale mask and the "
          "recurrent tensors on `device`.");
    c.def(kForward);
    c.def(kReset);
    // Set only after finish succeeds, so a failed definition leaves it empty and a later call can
    // try again.
    g_net_class = c.finish();
    return g_net_class.obj();
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The LibTorch half of SruRecurrentNet (its network class, trainer and deviation loop), loaded on "
              "first use.";
    // the neural layer's trainer watches for Ctrl-C through the hook this process installed
    zentra_set_interrupt_hook(zentra::parallel::interrupt_hook());
    zp::def(m, "network_class", "()", [] { return define(public_module()); },
            "Makes the network class in the public module (on the first read of its SruRecurrentNet).");
    zp::def(m, "train_SruRecurrentNet", zentra_sru::kTrainSignature, train, zentra_sru::kTrainDoc);
    zp::def(m, "_prediction_deviations", zentra_sru::kDeviationsSignature,
            [](py::object estimator, py::object test_data, py::object concurrent_lists, py::object hidden_state) {
                if (!g_net_class) {
                    py::module_ mod = public_module();
                    // Reading the attribute normally makes the class through network_class, which
                    // fills g_net_class, so the inner test then finds it set.
                    py::object current = mod.attr("SruRecurrentNet");  // made on first read
                    if (!g_net_class) {  // the name was set before it was made: make the class, keep the name
                        define(mod);
                        // define has put the new class under this name, so the value found there
                        // before is put back. Networks of a replacement class that does not derive
                        // from the made one run through their Python forward.
                        mod.attr("SruRecurrentNet") = current;
                    }
                }
                return zentra_sru::prediction_deviations(estimator, test_data, concurrent_lists, hidden_state,
                                                         g_net_class.obj());
            },
            zentra_sru::kDeviationsDoc);
}
