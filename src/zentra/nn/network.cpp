// The network of the shared neural component layer: layers in order, the losses, Adam,
// batching, and the state format.
#include <ATen/CPUGeneratorImpl.h>
#include <ATen/Parallel.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "zentra/nn/interrupts.hpp"
#include "zentra/nn/layers.hpp"
#include "zentra/nn/recurrent_kernels.hpp"
#include "zentra/nn/sequence_ops.hpp"
#include "zentra/nn/state_io.hpp"

namespace zentra::nn {

namespace {

using torch::Tensor;

// Throws std::invalid_argument, which plain_errors lets through unchanged and
// zentra_nn_create_network reports as refused. Use it for bad settings or data from the caller.
[[noreturn]] void refuse(const std::string &text) { throw std::invalid_argument(text); }

// Format 1: magic "ZTNN", u16 version, the layer list, the compiled settings, the weights,
// the optimizer's step count and moments, the generator state.  Format 2 adds the LSTM
// dropouts to every layer and the metric names after the compiled settings.
constexpr std::uint16_t kStateVersion = 2;  // also read_state_layers' newest

// Runs the layers in order and keeps the training state beside them: params_, m_ and v_ run in
// parallel, one entry per weight, in layer order and then in each layer's own order. weights,
// set_weights, gradients and the state format rely on that order. Training and evaluation need
// compile, or the load of a compiled state, first; predict and the weight calls do not.
class TorchNetwork final : public Network {
public:
    // The layers draw their first weights from gen_ one after another, so the seed together with
    // the order of the layers settles what each one gets.
    TorchNetwork(const std::vector<LayerSettings> &layers_in, std::uint64_t seed)
        : layer_settings_(layers_in), gen_(at::detail::createCPUGenerator(seed)) {
        if (layers_in.empty() || layers_in[0].kind != "input") refuse("a network starts with its input layer");
        const LayerSettings &input = layers_in[0];
        if (input.dtype != "float32" && input.dtype != "int64")
            refuse("the input dtype is float32 or int64, got '" + input.dtype + "'");
        if (input.shape.empty()) refuse("the input needs a shape per sample");
        ids_ = input.dtype == "int64";
        // The shape is threaded through the stack: each layer is built for the out_shape of the
        // one before it, starting from the input's own shape.
        std::vector<std::int64_t> shape = input.shape;
        bool ids = ids_;
        for (std::size_t i = 0; i < layers_in.size(); ++i) {
            if (i > 0 && layers_in[i].kind == "input") refuse("a network has one input layer, the first");
            layers_.push_back(make_layer(layers_in[i], shape, ids, gen_));
            shape = layers_.back()->out_shape;
            // With an int64 input the flag is true for layer 0 and layer 1 and false from layer 2
            // on, because just the layer right after the input reads the raw ids.
            ids = i == 0 && ids_;
        }
        // Copying a Tensor copies a handle, not the numbers, so params_ and the layers share one
        // storage. Updates must therefore write in place; assigning a new tensor to params_[i]
        // would leave the layer computing with the old weight.
        for (auto &layer : layers_)
            for (auto &p : layer->params) params_.push_back(p.value);
    }

    const std::vector<LayerSettings> &layers() const override { return layer_settings_; }
    // A layer index out of range throws std::out_of_range from at().
    std::vector<std::int64_t> output_shape(std::size_t layer) const override { return layers_.at(layer)->out_shape; }

    std::int64_t count_params() const override {
        std::int64_t n = 0;
        for (const auto &p : params_) n += p.numel();
        return n;
    }

    std::vector<Array> weights() const override {
        std::vector<Array> out;
        // t() is a view with swapped axes; to_array lays it out in row order, so the caller gets
        // the outside form while the held weight stays as it is.
        for (const auto &layer : layers_)
            for (const auto &p : layer->params) out.push_back(to_array(p.transposed ? p.value.t() : p.value));
        return out;
    }

    void set_weights(const std::vector<Array> &weights) override {
        if (weights.size() != params_.size())
            refuse("the network holds " + std::to_string(params_.size()) + " weight arrays, got " +
                   std::to_string(weights.size()));
        // Two passes: the first checks each shape and gathers the new values, the second writes. A
        // wrong shape in the last array thus leaves the earlier weights untouched too.
        std::size_t k = 0;
        std::vector<Tensor> values;
        for (const auto &layer : layers_)
            for (const auto &p : layer->params) {
                const Array &a = weights[k++];
                Tensor outside = p.transposed ? p.value.t() : p.value;
                // The shape is compared in the outside form: a transposed weight held as (64, 10)
                // expects an array of (10, 64), which is turned back before it is stored.
                if (!outside.sizes().equals(a.shape))
                    refuse("weight array " + std::to_string(k - 1) + " has the wrong shape");
                // from_blob borrows the caller's memory, and clone gives the tensor its own copy.
                Tensor v = torch::from_blob(const_cast<float *>(a.values.data()), a.shape, torch::kFloat32).clone();
                values.push_back(p.transposed ? v.t() : v);
            }
        // Autograd refuses an in-place write to a leaf tensor that requires gradients, so the copy
        // runs with gradient recording off.
        torch::NoGradGuard no_grad;
        for (std::size_t i = 0; i < values.size(); ++i) params_[i].copy_(values[i]);
    }

    // The settings are all checked before the first field changes, so a refused compile keeps the
    // previous one. A successful compile restarts the optimizer (step count and moments at zero)
    // but keeps the weights.
    void compile(const Compiled &settings) override {
        if (settings.loss != "mse" && settings.loss != "sparse_categorical_crossentropy" &&
            settings.loss != "categorical_crossentropy" && settings.loss != "binary_crossentropy")
            refuse("unknown loss '" + settings.loss + "'");
        for (const auto &metric : settings.metrics) {
            if (metric != "accuracy") refuse("unknown metric '" + metric + "'");
            if (settings.loss == "mse") refuse("the accuracy metric needs a cross-entropy loss");
        }
        // Written as a negated comparison so that NaN is refused as well; NaN <= 0 would be false
        // and let it pass.
        if (!(settings.learning_rate > 0.0)) refuse("the learning rate must be positive");
        if (settings.optimizer != "adam" && settings.optimizer != "sgd" && settings.optimizer != "rmsprop" &&
            settings.optimizer != "adagrad")
            refuse("unknown optimizer '" + settings.optimizer + "'");
        compiled_ = settings;
        is_compiled_ = true;
        step_ = 0;
        m_.clear();
        v_.clear();
        // Both moments are made for whichever optimizer is chosen, though sgd reads neither and
        // rmsprop and adagrad use v_ alone. This keeps the state format the same for all four.
        for (const auto &p : params_) {
            m_.push_back(torch::zeros_like(p));
            v_.push_back(torch::zeros_like(p));
        }
    }
    bool compiled() const override { return is_compiled_; }

    double train_epoch(const Input &x, const float *y, std::int64_t y_size, std::int64_t batch_size,
                       bool shuffle) override {
        need_compiled();
        Tensor X = input_tensor(x);
        const std::int64_t n = X.size(0);
        if (n == 0) refuse("there are no rows to train on");
        // A size of 0 would never advance the loop below, so anything under 1 means one row at a
        // time.
        if (batch_size < 1) batch_size = 1;
        // the whole epoch (the checks of the targets, the order, each batch's gathering) on the
        // threads of its largest batch: a team woken for those copies between one-thread batches
        // spins beside them until it sleeps
        const ThreadsFor threads(rows_work(std::min(n, batch_size)));
        Tensor Y = targets(y, y_size, n);
        Tensor M = mask_tensor(x);
        // The shuffle draws from gen_, which moves it on; since state() stores the generator, a
        // reloaded network goes on with the same sequence of orders.
        Tensor order = shuffle ? torch::randperm(n, gen_, torch::TensorOptions().dtype(torch::kLong))
                               : torch::arange(n, torch::TensorOptions().dtype(torch::kLong));
        double total = 0.0;
        for (std::int64_t start = 0; start < n; start += batch_size) {
            // Asked between batches, when the weights, the moments and step_ belong together.
            zentra::parallel::check_interrupt();
            const std::int64_t stop = std::min(n, start + batch_size);
            Tensor idx = order.slice(0, start, stop);
            // index_select copies the chosen rows into new tensors, so x, mask and targets stay
            // matched under the shuffled order. An undefined mask is passed on as it is.
            const double loss = step(X.index_select(0, idx), M.defined() ? M.index_select(0, idx) : M,
                                     Y.index_select(0, idx));
            // Ends the epoch at once and hands the caller the infinite or NaN loss. The updates of
            // the earlier batches stay in place.
            if (!std::isfinite(loss)) return loss;
            // Weighted by rows because the last batch may be short. Ten rows in batches of 4 give
            // 4, 4 and 2; with losses 1, 1 and 4 the result is (4 + 4 + 8) / 10 = 1.6, not the
            // plain mean 2. Each loss is taken before its own batch's update.
            total += loss * static_cast<double>(stop - start);
        }
        return total / static_cast<double>(n);
    }

    double train_batch(const Input &x, const float *y, std::int64_t y_size) override {
        need_compiled();
        Tensor X = input_tensor(x);
        if (X.size(0) == 0) refuse("there are no rows to train on");
        const ThreadsFor threads(batch_work(X));
        return step(X, mask_tensor(x), targets(y, y_size, X.size(0)));
    }

    // Runs the layers up to and including `layer`, so inner outputs can be read without computing
    // the rest. It needs no compile, as no loss is involved.
    Array predict(const Input &x, std::size_t layer, int which, std::int64_t batch_size) override {
        if (layer >= layers_.size()) refuse("the network has " + std::to_string(layers_.size()) + " layers");
        if (which != 0 && which != 1) refuse("a layer has outputs 0 and 1");
        torch::NoGradGuard no_grad;
        Tensor X = input_tensor(x);
        const std::int64_t n = X.size(0);
        if (batch_size < 1) batch_size = 1;
        // the mask, the joining of the parts and their copy out on the threads of the largest batch
        const ThreadsFor threads(rows_work(std::min(n, batch_size)));
        Tensor M = mask_tensor(x);
        std::vector<Tensor> parts;
        // The upper bound of at least 1 lets an input of zero rows enter the loop once, with start
        // and stop both 0.
        for (std::int64_t start = 0; start < std::max<std::int64_t>(n, 1); start += batch_size) {
            zentra::parallel::check_interrupt();
            const std::int64_t stop = std::min(n, start + batch_size);
            // an empty input still runs one (empty) batch, so the result has its shape
            const ThreadsFor batch_threads(batch_work(X.slice(0, start, stop)));
            Flow f = run(X.slice(0, start, stop), M.defined() ? M.slice(0, start, stop) : M, false, layer);
            Tensor out = which == 0 ? f.x : f.second;
            // The second output is undefined unless the layer fills it in, so asking for output 1
            // of a layer without one is refused here, after its first batch has run.
            if (!out.defined())
                refuse("layer " + std::to_string(layer) + " (" + layer_settings_[layer].kind + ") has no second output");
            parts.push_back(out);
            if (n == 0) break;
        }
        return to_array(torch::cat(parts, 0));
    }

    // Returns the mean loss first and then one value per metric. The network runs in inference
    // mode and no weight changes.
    std::vector<double> evaluate(const Input &x, const float *y, std::int64_t y_size,
                                 std::int64_t batch_size) override {
        need_compiled();
        torch::NoGradGuard no_grad;
        Tensor X = input_tensor(x);
        const std::int64_t n = X.size(0);
        if (n == 0) refuse("there are no rows to evaluate");
        if (batch_size < 1) batch_size = 1;
        const ThreadsFor threads(rows_work(std::min(n, batch_size)));
        Tensor M = mask_tensor(x);
        Tensor Y = targets(y, y_size, n);
        double loss = 0.0, hits = 0.0, count = 0.0;
        // compile admits no metric but accuracy, so a list that is not empty means accuracy is
        // wanted.
        const bool accuracy = !compiled_.metrics.empty();
        for (std::int64_t start = 0; start < n; start += batch_size) {
            zentra::parallel::check_interrupt();
            const std::int64_t stop = std::min(n, start + batch_size);
            const ThreadsFor batch_threads(rows_work(stop - start));
            Tensor out = run(X.slice(0, start, stop), M.defined() ? M.slice(0, start, stop) : M, false,
                             layers_.size() - 1).x;
            Tensor yb = Y.slice(0, start, stop);
            loss += loss_of(out, yb).item<double>() * static_cast<double>(stop - start);
            if (!accuracy) continue;
            Tensor right;
            if (compiled_.loss == "binary_crossentropy") {
                // Each output value counts on its own, not each row: 2 rows of 3 outputs add 6 to
                // count, and 5 right ones give 5/6. A value of exactly 0.5 counts as the negative
                // class.
                right = out.gt(0.5).eq(yb.reshape(out.sizes()).gt(0.5));
            } else if (compiled_.loss == "categorical_crossentropy") {
                // The largest entry along the last axis is the class on both sides, so an output
                // of shape (batch, steps, classes) is scored per step.
                right = out.argmax(-1).eq(yb.reshape(out.sizes()).argmax(-1));
            } else {  // sparse labels
                right = out.reshape({out.size(0), -1}).argmax(-1).eq(yb.reshape({-1}).to(torch::kLong));
            }
            hits += right.sum().item<double>();
            count += static_cast<double>(right.numel());
        }
        // The loss is divided by rows but the accuracy by count, because one row can hold several
        // judged values.
        std::vector<double> result{loss / static_cast<double>(n)};
        for (std::size_t i = 0; i < compiled_.metrics.size(); ++i) result.push_back(hits / count);
        return result;
    }

    // Uses the inference forward pass (training is false) and takes no optimizer step: weights,
    // moments and step_ stay as they were. The gradients come back in the order and shapes of
    // weights().
    std::vector<Array> gradients(const Input &x, const float *y, std::int64_t y_size, double &loss) override {
        need_compiled();
        Tensor X = input_tensor(x);
        const ThreadsFor threads(batch_work(X));
        Tensor Y = targets(y, y_size, X.size(0));
        // backward adds to whatever gradient is already there, so old ones are dropped first; they
        // are dropped again at the end so that none linger.
        for (auto &p : params_) p.mutable_grad() = Tensor();
        Tensor l = loss_of(run(X, mask_tensor(x), false, layers_.size() - 1).x, Y);
        l.backward();
        loss = l.item<double>();
        std::vector<Array> out;
        for (const auto &layer : layers_)
            for (const auto &p : layer->params) {
                // A weight the loss does not depend on gets no gradient from autograd; zeros stand
                // in so the list still lines up with weights().
                Tensor g = p.value.grad().defined() ? p.value.grad() : torch::zeros_like(p.value);
                out.push_back(to_array(p.transposed ? g.t() : g));
            }
        for (auto &p : params_) p.mutable_grad() = Tensor();
        return out;
    }

    // The order of the writes is the format: load_state reads the same fields in the same order,
    // so a change here needs one there and a new kStateVersion.
    std::string state() const override {
        StateWriter w;
        w.bytes("ZTNN", 4);
        w.u16(kStateVersion);
        write_layer_list(w, layer_settings_);
        w.u8(is_compiled_ ? 1 : 0);
        w.text(compiled_.loss);
        w.f64(compiled_.learning_rate);
        w.text(compiled_.optimizer);
        w.u32(static_cast<std::uint32_t>(compiled_.metrics.size()));
        for (const auto &metric : compiled_.metrics) w.text(metric);
        w.u32(static_cast<std::uint32_t>(params_.size()));
        // Weights are stored in the layout they are held in, not in the outside form that
        // weights() returns.
        for (const auto &p : params_) write_tensor(w, p);
        w.i64(step_);
        // This flag tells the reader whether a pair of moments per weight follows; a network that
        // was never compiled has none.
        w.u8(m_.empty() ? 0 : 1);
        for (std::size_t i = 0; i < m_.size(); ++i) {
            write_tensor(w, m_[i]);
            write_tensor(w, v_[i]);
        }
        Tensor g = gen_.get_state();
        w.u32(static_cast<std::uint32_t>(g.numel()));
        w.bytes(g.data_ptr(), static_cast<std::size_t>(g.numel()));
        return w.take();
    }

    // Reads and checks the whole text into locals before touching a member, so a state that is
    // refused halfway leaves the network as it was.
    void load_state(const std::string &bytes) override {
        StateReader r(bytes);
        std::uint16_t version = 0;
        if (read_state_layers(r, version) != layer_settings_) refuse("the stored network has other layers");
        const bool compiled = r.u8() != 0;
        Compiled settings;
        settings.loss = r.text();
        settings.learning_rate = r.f64();
        settings.optimizer = r.text();
        // Format 1 carries no metric names, so the list stays empty and evaluate returns just the
        // loss.
        if (version >= 2) {
            settings.metrics.resize(r.count(4));
            for (auto &metric : settings.metrics) metric = r.text();
        }
        if (r.u32() != params_.size()) refuse("the stored network has other weights");
        std::vector<Tensor> values;
        for (const auto &p : params_) values.push_back(read_tensor(r, p));
        const std::int64_t step = r.i64();
        std::vector<Tensor> m, v;
        if (r.u8() != 0)
            for (const auto &p : params_) {
                m.push_back(read_tensor(r, p));
                v.push_back(read_tensor(r, p));
            }
        const std::uint32_t n = r.u32();
        // Fetched for its size alone: the stored generator state must have as many bytes as this
        // one's.
        Tensor g = gen_.get_state();
        if (n != g.numel()) refuse("the stored generator state has another size");
        Tensor stored = torch::empty({static_cast<std::int64_t>(n)}, torch::kUInt8);
        r.bytes(stored.data_ptr(), n);
        r.finish();
        // everything read: now the network changes
        torch::NoGradGuard no_grad;
        // Copied into the existing tensors, since the layers hold the same storage.
        for (std::size_t i = 0; i < values.size(); ++i) params_[i].copy_(values[i]);
        is_compiled_ = compiled;
        compiled_ = settings;
        step_ = step;
        m_ = std::move(m);
        v_ = std::move(v);
        // step indexes m_ and v_ for every weight with a gradient, so a compiled network stored
        // without moments gets zeros, as after compile.
        if (is_compiled_ && m_.empty())
            for (const auto &p : params_) {
                m_.push_back(torch::zeros_like(p));
                v_.push_back(torch::zeros_like(p));
            }
        gen_.set_state(stored);
    }

    int set_threads(int n) override {
        // The former count is returned so that a caller can put it back.
        const int before = intra_op_threads();
        set_intra_op_threads(n);
        return before;
    }

private:
    void need_compiled() const {
        if (!is_compiled_) refuse("the network is not compiled: call compile before training");
    }

    // The input as a tensor (borrowed, no copy) after checking its shape.
    Tensor input_tensor(const Input &x) const {
        const std::vector<std::int64_t> &want = layer_settings_[0].shape;
        // The input has one more axis than the setting, the batch, and a negative setting matches
        // any length. For a setting of (-1, 3), an input of (8, 20, 3) fits, while (8, 3) is
        // refused as needing "(batch, None, 3)".
        bool fits = x.shape.size() == want.size() + 1;
        // `fits` is tested before each index, so an input with too few axes is not read past its
        // end.
        for (std::size_t i = 0; fits && i < want.size(); ++i) fits = want[i] < 0 || want[i] == x.shape[i + 1];
        if (!fits) {
            std::string got = "(", need = "(batch";
            for (std::size_t i = 0; i < x.shape.size(); ++i) got += (i ? ", " : "") + std::to_string(x.shape[i]);
            for (auto d : want) need += d < 0 ? ", None" : ", " + std::to_string(d);
            refuse("the network takes inputs of shape " + need + "), got " + got + ")");
        }
        if (x.is_ids != ids_) refuse(ids_ ? "the network reads integer ids" : "the network reads float32 values");
        // The tensor points into the caller's buffer, which must outlive it; the const_cast is
        // there because from_blob takes a non-const pointer.
        return torch::from_blob(const_cast<void *>(x.data), x.shape, ids_ ? torch::kLong : torch::kFloat32);
    }

    static Tensor mask_tensor(const Input &x) {
        // An undefined tensor means no mask, and callers test defined() before slicing it.
        if (!x.mask) return Tensor();
        if (x.shape.size() < 2) refuse("a mask needs inputs with a step axis");
        // Any non-zero value marks a step that takes part. ne() makes a new bool tensor, so the
        // result does not borrow the caller's buffer.
        return torch::from_blob(const_cast<float *>(x.mask), {x.shape[0], x.shape[1]}, torch::kFloat32).ne(0);
    }

    Tensor targets(const float *y, std::int64_t y_size, std::int64_t n) const {
        // Zero values are refused separately because 0 % n is 0. n itself must be above zero.
        // Twelve values for 4 rows give a (4, 3) tensor that borrows y.
        if (y_size % n != 0 || y_size == 0)
            refuse("the targets do not split into " + std::to_string(n) + " rows: " + std::to_string(y_size) +
                   " values");
        Tensor Y = torch::from_blob(const_cast<float *>(y), {n, y_size / n}, torch::kFloat32);
        // One open length (-1) makes the product negative, for example -1 * 3 = -3, and the width
        // check below is skipped; the reshape in loss_of then has to match the real output.
        std::int64_t per_row = 1;
        for (auto d : layers_.back()->out_shape) per_row *= d;
        if (compiled_.loss == "sparse_categorical_crossentropy") {
            if (Y.size(1) != 1) refuse("the sparse loss takes one class per row");
            const auto &shape = layers_.back()->out_shape;
            if (shape.size() != 1) refuse("the sparse loss needs an output of one class row per sample");
            // Labels arrive as floats. With 3 classes, 0, 1 and 2 pass, while 1.5, -1 and 3 are
            // refused. The range matters because loss_of uses the label as an index in gather.
            if (!torch::equal(Y, Y.round()) || (Y < 0).any().item<bool>() || (Y >= shape[0]).any().item<bool>())
                refuse("the class labels must be whole numbers in [0, " + std::to_string(shape[0]) + ")");
        } else if (per_row > 0 && Y.size(1) != per_row) {
            refuse("the targets hold " + std::to_string(Y.size(1)) + " values per row, the output " +
                   std::to_string(per_row));
        }
        return Y;
    }

    Flow run(const Tensor &x, const Tensor &mask, bool training, std::size_t last) {
        Flow f{x, mask, Tensor()};
        // Each layer's Flow replaces the last one, so the second output returned is that of layer
        // `last` alone, and the mask is whatever the layers have passed on.
        for (std::size_t i = 0; i <= last; ++i) f = layers_[i]->forward(f, training, gen_);
        return f;
    }

    Tensor loss_of(const Tensor &out, const Tensor &y) const {
        const std::string &loss = compiled_.loss;
        // Targets are flat per row, so they take the output's shape first; otherwise the
        // subtraction could broadcast or fail.
        if (loss == "mse") return (out - y.reshape(out.sizes())).pow(2).mean();
        if (loss == "binary_crossentropy") {
            // The clamp keeps both logarithms finite: a probability of 0 for a true target costs
            // about 16.1 (-log 1e-7) instead of infinity.
            Tensor p = out.clamp(1e-7, 1.0 - 1e-7);
            Tensor t = y.reshape(out.sizes());
            return -(t * torch::log(p) + (1 - t) * torch::log(1 - p)).mean();
        }
        if (loss == "categorical_crossentropy") {
            // Outputs are scaled to sum to one along the last axis before the logarithm. (1, 1, 2)
            // becomes (0.25, 0.25, 0.5), and a target on the third class costs -log 0.5 = 0.693.
            Tensor p = out / out.sum(-1, true);
            p = p.clamp(1e-7, 1.0 - 1e-7);
            return -(y.reshape(out.sizes()) * torch::log(p)).sum(-1).mean();
        }
        // gather needs an int64 column of indices, one per row. For the row (0.1, 0.7, 0.2) and
        // label 1 it picks 0.7, a loss of 0.357. The row is not rescaled here.
        Tensor labels = y.reshape({-1}).to(torch::kLong).unsqueeze(1);
        return -torch::log(out.gather(1, labels).clamp(1e-7, 1.0 - 1e-7)).mean();
    }

    // One optimizer step (PyTorch's updates; Adam's epsilon added to the corrected root); a
    // loss that is not finite changes nothing.
    double step(const Tensor &x, const Tensor &mask, const Tensor &y) {
        const ThreadsFor threads(batch_work(x));
        for (auto &p : params_) p.mutable_grad() = Tensor();
        Tensor l = loss_of(run(x, mask, true, layers_.size() - 1).x, y);
        const double value = l.item<double>();
        // Tested before backward and before step_ is raised, so the weights, the moments and the
        // count all stay.
        if (!std::isfinite(value)) return value;
        l.backward();
        // Placed after backward, which needs the recorded graph; the in-place updates that follow
        // must not be recorded.
        torch::NoGradGuard no_grad;
        // Raised before the corrections are computed: at step 0 both c1 and c2 would be 0 and the
        // update would divide by zero.
        ++step_;
        const double lr = compiled_.learning_rate;
        const std::string &opt = compiled_.optimizer;
        const double b1 = 0.9, b2 = 0.999;
        // The corrections undo the pull of moments that start at zero. At step 1, c1 = 0.1 and c2
        // = 0.001; a gradient of 0.5 gives m = 0.05 and v = 0.00025, corrected to 0.5 and a root
        // of 0.5, so the weight moves by about the learning rate.
        const double c1 = 1.0 - std::pow(b1, static_cast<double>(step_));
        const double c2 = 1.0 - std::pow(b2, static_cast<double>(step_));
        for (std::size_t i = 0; i < params_.size(); ++i) {
            Tensor g = params_[i].grad();
            // A weight outside the loss's graph is skipped, and its moments do not decay.
            if (!g.defined()) continue;
            // The kernel works on raw float pointers, so it is used when fused_update confirms
            // plain buffers; other tensors take the tensor operations in the next branch.
            if (opt == "adam" && fused_update(params_[i], g, m_[i], v_[i])) {
                kernels::adam_update(g.numel(), params_[i].data_ptr<float>(), g.data_ptr<float>(),
                                     m_[i].data_ptr<float>(), v_[i].data_ptr<float>(), b1, b2, lr / c1, std::sqrt(c2),
                                     1e-7);
            } else if (opt == "adam") {
                m_[i].mul_(b1).add_(g, 1.0 - b1);
                v_[i].mul_(b2).addcmul_(g, g, 1.0 - b2);
                Tensor denom = (v_[i].sqrt() / std::sqrt(c2)).add_(1e-7);
                params_[i].addcdiv_(m_[i], denom, -lr / c1);
            } else if (opt == "sgd") {
                params_[i].add_(g, -lr);
            } else if (opt == "rmsprop") {
                // There is no correction for the zero start: on the first step the root is 0.1 *
                // |g|, so the weight moves by about ten times the learning rate.
                v_[i].mul_(0.99).addcmul_(g, g, 0.01);
                params_[i].addcdiv_(g, v_[i].sqrt().add_(1e-8), -lr);
            } else {  // adagrad
                // The squares add up without decay, so steps shrink: with a constant gradient the
                // first moves by about lr and the second by lr / sqrt(2).
                v_[i].addcmul_(g, g, 1.0);
                params_[i].addcdiv_(g, v_[i].sqrt().add_(1e-10), -lr);
            }
        }
        for (auto &p : params_) p.mutable_grad() = Tensor();
        return value;
    }

    // The multiply-adds of a batch's largest product (rows times the largest weight), which sets
    // the threads of the batch's operations: the element-wise ones of small batches (tanh, for one,
    // splits from 2,048 values on) cost more in parallel regions than they save.
    double batch_work(const Tensor &x) const { return rows_work(x.size(0)); }
    double rows_work(std::int64_t rows) const {
        double most = 0.0;
        for (const auto &p : params_) most = std::max(most, static_cast<double>(p.numel()));
        // Computed in double, so a large weight times many rows cannot overflow an integer. A
        // network without weights gives 0.
        return most * static_cast<double>(std::max<std::int64_t>(rows, 0));
    }

    // Whether a parameter's update can run as one pass over its buffers.
    static bool fused_update(const Tensor &p, const Tensor &g, const Tensor &m, const Tensor &v) {
        // A transposed view or another type would be misread through a bare float pointer, so all
        // four tensors must be contiguous float32.
        for (const Tensor *t : {&p, &g, &m, &v})
            if (t->scalar_type() != torch::kFloat32 || !t->is_contiguous() || t->layout() != torch::kStrided) return false;
        return g.numel() == p.numel() && m.numel() == p.numel() && v.numel() == p.numel();
    }

    static Array to_array(const Tensor &t) {
        // contiguous() puts the values in row order, which a transposed view lacks; the assign
        // below copies them, so the Array does not depend on the tensor.
        Tensor c = t.detach().to(torch::kFloat32).contiguous();
        Array a;
        a.shape.assign(c.sizes().begin(), c.sizes().end());
        a.values.assign(c.data_ptr<float>(), c.data_ptr<float>() + c.numel());
        return a;
    }

    static void write_tensor(StateWriter &w, const Tensor &t) {
        Tensor c = t.detach().contiguous();
        // Layout per tensor: the number of axes in one byte, each length as an i64, then the
        // floats in row order. A (3, 2) weight is 2, 3, 2 and six floats.
        w.u8(static_cast<std::uint8_t>(c.dim()));
        for (auto d : c.sizes()) w.i64(d);
        w.floats(c.data_ptr<float>(), static_cast<std::size_t>(c.numel()));
    }
    static Tensor read_tensor(StateReader &r, const Tensor &like) {
        const std::size_t dims = r.u8();
        std::vector<std::int64_t> shape(dims);
        for (auto &d : shape) d = r.i64();
        // Checked against the network's own tensor before allocating, so a stored length does not
        // decide how much memory is taken.
        if (!like.sizes().equals(shape)) refuse("a stored weight has another shape");
        Tensor t = torch::empty(shape, torch::kFloat32);
        r.floats(t.data_ptr<float>(), static_cast<std::size_t>(t.numel()));
        return t;
    }

    std::vector<LayerSettings> layer_settings_;
    // One generator serves the first weights, the shuffles and the layers' forward passes, so an
    // extra draw anywhere shifts all later ones.
    at::Generator gen_;
    bool ids_ = false;
    std::vector<std::unique_ptr<Layer>> layers_;
    std::vector<Tensor> params_;
    Compiled compiled_;
    bool is_compiled_ = false;
    // Optimizer steps since compile, or the count restored by load_state; Adam's corrections
    // depend on it matching m_ and v_.
    std::int64_t step_ = 0;
    std::vector<Tensor> m_, v_;
};

// LibTorch's own errors as plain runtime errors: the text without LibTorch's internal trace
// (the source location and the frames), which tells a caller nothing.
template <class F>
auto plain_errors(F &&f) -> decltype(f()) {
    // Just c10::Error is translated. The std::invalid_argument from refuse passes through with its
    // type, so callers can still tell a refusal from a failure.
    try {
        return f();
    } catch (const c10::Error &e) {
        throw std::runtime_error(e.what_without_backtrace());
    }
}

// The network the library hands out: every call of the LibTorch network under plain_errors.
class GuardedNetwork final : public Network {
public:
    explicit GuardedNetwork(std::unique_ptr<Network> net) : net_(std::move(net)) {}

    // This and compiled() merely return stored members and make no LibTorch call, so they go
    // unwrapped.
    const std::vector<LayerSettings> &layers() const override { return net_->layers(); }
    std::vector<std::int64_t> output_shape(std::size_t layer) const override {
        return plain_errors([&] { return net_->output_shape(layer); });
    }
    std::int64_t count_params() const override { return plain_errors([&] { return net_->count_params(); }); }
    std::vector<Array> weights() const override { return plain_errors([&] { return net_->weights(); }); }
    void set_weights(const std::vector<Array> &weights) override {
        plain_errors([&] { net_->set_weights(weights); });
    }
    void compile(const Compiled &settings) override { plain_errors([&] { net_->compile(settings); }); }
    bool compiled() const override { return net_->compiled(); }
    double train_epoch(const Input &x, const float *y, std::int64_t y_size, std::int64_t batch_size,
                       bool shuffle) override {
        return plain_errors([&] { return net_->train_epoch(x, y, y_size, batch_size, shuffle); });
    }
    double train_batch(const Input &x, const float *y, std::int64_t y_size) override {
        return plain_errors([&] { return net_->train_batch(x, y, y_size); });
    }
    Array predict(const Input &x, std::size_t layer, int which, std::int64_t batch_size) override {
        return plain_errors([&] { return net_->predict(x, layer, which, batch_size); });
    }
    std::vector<double> evaluate(const Input &x, const float *y, std::int64_t y_size,
                                 std::int64_t batch_size) override {
        return plain_errors([&] { return net_->evaluate(x, y, y_size, batch_size); });
    }
    std::vector<Array> gradients(const Input &x, const float *y, std::int64_t y_size, double &loss) override {
        return plain_errors([&] { return net_->gradients(x, y, y_size, loss); });
    }
    std::string state() const override { return plain_errors([&] { return net_->state(); }); }
    void load_state(const std::string &bytes) override { plain_errors([&] { net_->load_state(bytes); }); }
    int set_threads(int n) override { return plain_errors([&] { return net_->set_threads(n); }); }

private:
    std::unique_ptr<Network> net_;
};

}  // namespace

}  // namespace zentra::nn

// The unmangled name and default visibility let the function be looked up by name in the shared
// library. The caller owns the returned network and must delete it; nullptr means failure, with
// the reason in error.
extern "C" __attribute__((visibility("default"))) zentra::nn::Network *zentra_nn_create_network(
    const std::vector<zentra::nn::LayerSettings> &layers, std::uint64_t seed, std::string &error, bool &refused) {
    static std::once_flag once;
    // LibTorch accepts this setting once per process and throws on a later try, hence the
    // once_flag and the catch.
    std::call_once(once, [] {
        try {
            at::set_num_interop_threads(1);
        } catch (const std::exception &) {  // already set by the process: left as it is
        }
    });
    refused = false;
    try {
        return new zentra::nn::GuardedNetwork(std::make_unique<zentra::nn::TorchNetwork>(layers, seed));
    } catch (const std::invalid_argument &e) {  // layers that do not fit together
        error = e.what();
        // Set for unfitting layers alone, so the caller can tell a mistake in the settings from a
        // failure while building.
        refused = true;
    } catch (const c10::Error &e) {
        // c10::Error derives from std::exception, so its handler has to come first for the text to
        // be taken without the backtrace.
        error = std::string("the network could not be built: ") + e.what_without_backtrace();
    } catch (const std::exception &e) {
        error = std::string("the network could not be built: ") + e.what();
    }
    return nullptr;
}
