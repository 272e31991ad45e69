// LibTorch implementation of the incident example's autoencoders (autoencoder_graph.hpp).
//
// The LSTM cells are the basic cell of the model graphs: one kernel (input + units, 4 units)
// over [x, h], one bias, gates (i, j, f, o) and a constant forget bias 1.0.  The LSTM runs of
// sequence_ops.hpp take the same cell with its gates reordered to (i, f, j, o): the kernel's
// columns are permuted (autograd follows the permutation) and the forget bias is added to the
// bias.  A decoder fed step by step runs each step as a sequence of one step.
#include <torch/torch.h>

#include <ATen/CPUGeneratorImpl.h>

#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "zentra/nn/autoencoder_graph.hpp"
#include "zentra/nn/interrupts.hpp"
#include "zentra/nn/recurrent_kernels.hpp"
#include "zentra/nn/sequence_ops.hpp"
#include "zentra/nn/state_io.hpp"

namespace zentra::nn {
namespace {

using torch::Tensor;

[[noreturn]] void refuse(const std::string &text) { throw std::invalid_argument(text); }

// A negative size prints as "batch", and a single dimension keeps a trailing comma as a Python
// tuple does: {-1, 20} gives "(batch, 20)" and {8} gives "(8,)".
std::string shape_text(const std::vector<std::int64_t> &shape) {
    std::string s = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) s += ", ";
        s += shape[i] < 0 ? std::string("batch") : std::to_string(shape[i]);
    }
    return s + (shape.size() == 1 ? ",)" : ")");
}

// rfind from position 0 can match only at the start, so the rest of the string is not searched.
bool starts_with(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

// Copies the values out, so the result outlives the tensor and the caller's buffer that an input
// tensor may point into. contiguous() comes first because a slice or transposed view does not lie
// in memory in index order.
Array to_array(const Tensor &t) {
    Tensor c = t.detach().to(torch::kFloat32).contiguous();
    Array a;
    a.shape.assign(c.sizes().begin(), c.sizes().end());
    a.values.assign(c.data_ptr<float>(), c.data_ptr<float>() + c.numel());
    return a;
}

Tensor activate(const std::string &name, const Tensor &x) {
    if (name == "linear") return x;
    if (name == "tanh") return torch::tanh(x);
    if (name == "sigmoid") return torch::sigmoid(x);
    if (name == "relu") return torch::relu(x);
    if (name == "relu6") return torch::clamp(x, 0.0, 6.0);
    if (name == "elu") return torch::elu(x);
    if (name == "selu") return torch::selu(x);
    if (name == "softplus") return torch::softplus(x);
    if (name == "softsign") return x / (1 + torch::abs(x));
    if (name == "softmax") return torch::softmax(x, -1);
    // The slope 0.1 is passed explicitly because LibTorch's own default is 0.01.
    if (name == "leaky_relu") return torch::leaky_relu(x, 0.1);
    refuse("unknown activation '" + name + "'");
}

constexpr const char kMagic[4] = {'Z', 'T', 'A', 'E'};
// load_state accepts this number and no other, so a change to the fields that state() writes, or
// to their order, needs a new one.
constexpr std::uint16_t kVersion = 1;
constexpr double kBeta1 = 0.9, kBeta2 = 0.999, kEpsilon = 1e-8;

// A recurrent cell as positions in p_ rather than tensors. `in` is the width of its input, which
// is also the kernel row where the recurrent weights begin; torch_cell splits there.
struct Cell {
    std::size_t kernel, bias;
    std::int64_t in;
};

// The tensors of one sequence forward pass.
struct SeqPass {
    // One tensor per layer. The enc_ lists hold the encoder's final states, and the init_ lists
    // hold what the decoder starts from: the same tensors, or the outputs of the hidden-state
    // layers when there are some.
    std::vector<Tensor> enc_c, enc_h, init_c, init_h;
    std::map<std::string, Tensor> hidden;
    Tensor network;
    std::vector<std::vector<Tensor>> step_c, step_h;  // [t][layer], step loop only
    std::vector<Tensor> step_out;
};

// One network of either kind behind the Autoencoder interface. The constructor checks the settings
// and registers the parameters in flat lists; the kind then selects the path in each method. run()
// computes named outputs without gradients, while objective() and train_epoch() share
// loss_joined() and differ in that only training applies dropout and updates weights. One
// generator serves initial weights, shuffling and dropout, so results for a seed depend on the
// order of calls.
class TorchAutoencoder final : public Autoencoder {
public:
    TorchAutoencoder(const AutoencoderSettings &settings, std::uint64_t seed)
        : s_(settings), gen_(at::make_generator<at::CPUGeneratorImpl>(seed)) {
        torch::NoGradGuard nograd;
        if (s_.segments.empty()) refuse("the autoencoder needs at least one segment");
        for (auto w : s_.segments)
            if (w < 1) refuse("every segment needs a width of at least 1");
        // The builders size the first cell or layer and the output from W_, so the sum must be
        // ready before they run.
        W_ = 0;
        for (auto w : s_.segments) W_ += w;
        // Written as a negated comparison so that NaN is refused as well; isfinite then catches
        // infinity.
        if (!(s_.learning_rate > 0.0) || !std::isfinite(s_.learning_rate))
            refuse("the learning rate must be a positive number");
        if (s_.kind == "sequence")
            build_sequence();
        else if (s_.kind == "static")
            build_static();
        else
            refuse("unknown autoencoder kind '" + s_.kind + "'");
        // The moments are made after the builders have registered the last parameter, which gives
        // each entry of p_ its zeroed partner at the same index.
        for (auto &p : p_) {
            m_.push_back(torch::zeros_like(p));
            v_.push_back(torch::zeros_like(p));
        }
    }

    std::vector<ParamInfo> params() const override {
        std::vector<ParamInfo> out;
        for (std::size_t i = 0; i < p_.size(); ++i)
            out.push_back({names_[i], std::vector<std::int64_t>(p_[i].sizes().begin(), p_[i].sizes().end())});
        return out;
    }

    std::vector<Array> weights() const override {
        std::vector<Array> out;
        for (const auto &p : p_) out.push_back(to_array(p));
        return out;
    }

    void set_weights(const std::vector<Array> &w) override {
        if (w.size() != p_.size())
            refuse("the network has " + std::to_string(p_.size()) + " weights, " + std::to_string(w.size()) + " given");
        // All shapes are compared before the first copy, so a refused list leaves the network as
        // it was.
        for (std::size_t i = 0; i < w.size(); ++i) {
            const std::vector<std::int64_t> shape(p_[i].sizes().begin(), p_[i].sizes().end());
            if (w[i].shape != shape)
                refuse("the weight " + names_[i] + " is " + shape_text(shape) + ", given " + shape_text(w[i].shape));
        }
        // The copy writes into the existing storage, so the parameters stay the same autograd
        // leaves. The Adam moments and step counts are not reset by new weights.
        torch::NoGradGuard nograd;
        for (std::size_t i = 0; i < w.size(); ++i)
            std::memcpy(p_[i].data_ptr<float>(), w[i].values.data(), w[i].values.size() * sizeof(float));
    }

    std::vector<Array> run(const std::vector<Input> &inputs, const std::vector<std::string> &names) override {
        torch::NoGradGuard nograd;
        // An input may be missing here. The network paths ask for the ones they need once the
        // requested names are known, so a penalty can be read with no input at all; rows is then
        // -1, hence the max with 0.
        const Fed fed = check_inputs(inputs);
        // the copies and element-wise steps around the products on no more threads than those keep busy
        const ThreadsFor threads(static_cast<double>(std::max<std::int64_t>(fed.rows, 0)) * largest_product());
        std::map<std::string, Tensor> out;
        if (s_.kind == "static")
            run_static(fed, names, out);
        else
            run_sequence(fed, names, out);
        std::vector<Array> result;
        // The map holds a name once, but the result follows `names`, so a name asked for twice
        // yields two arrays.
        for (const auto &n : names) result.push_back(to_array(out.at(n)));
        return result;
    }

    // The loss, penalty included, without dropout and without a weight update. With `grads` it
    // also returns one gradient per parameter, in the order of params().
    double objective(const std::vector<Input> &inputs, std::vector<Array> *grads) override {
        const Fed fed = check_inputs(inputs);
        require_all(fed);
        const ThreadsFor threads(static_cast<double>(std::max<std::int64_t>(fed.rows, 0)) * largest_product());
        // backward() adds to gradients that already exist, so leftovers from an earlier call would
        // be counted in.
        for (auto &p : p_) p.mutable_grad() = Tensor();
        Tensor loss = loss_of(fed.t, false);
        if (grads) {
            loss.backward();
            grads->clear();
            // A parameter that the loss does not reach has no gradient tensor; zeros take its
            // place so that the list still lines up with params().
            for (auto &p : p_) grads->push_back(to_array(p.grad().defined() ? p.grad() : torch::zeros_like(p)));
            for (auto &p : p_) p.mutable_grad() = Tensor();
        }
        return loss.item<double>();
    }

    // One pass over the samples with an Adam step per batch. The result is the mean loss per
    // sample, each batch measured before its own update. On a loss that is not finite the method
    // stops, sets `finite` to false and returns that loss; the updates of earlier batches stay,
    // and the failing batch changes no weight.
    double train_epoch(const std::vector<Input> &inputs, std::int64_t batch_size, bool shuffle, bool &finite) override {
        const Fed fed = check_inputs(inputs);
        require_all(fed);
        finite = true;
        const std::int64_t n = fed.rows;
        if (n < 1) refuse("training needs at least one sample");
        if (batch_size < 1) refuse("the batch size must be at least 1");
        // The whole epoch on the threads of its largest batch: joining the inputs, the order and
        // each batch's gathering are copies a team would split too, and a team woken for them
        // between one-thread batches spins beside them (and every other process) until it sleeps.
        const ThreadsFor threads(static_cast<double>(std::min(n, batch_size)) * largest_product());
        const std::vector<Tensor> whole = joined_for_epoch(fed);
        // Without shuffling nothing is drawn, so the generator state does not move.
        Tensor order = shuffle ? torch::randperm(n, gen_, torch::TensorOptions().dtype(torch::kLong))
                               : torch::arange(n, torch::TensorOptions().dtype(torch::kLong));
        double total = 0.0;
        for (std::int64_t start = 0; start < n; start += batch_size) {
            // Tested between batches, so leaving from here finds weights, moments and step counts
            // that belong to whole steps.
            zentra::parallel::check_interrupt();
            // The last batch may be short: 10 samples in batches of 4 run as 4, 4 and 2.
            const std::int64_t stop = std::min(n, start + batch_size);
            Tensor idx = order.slice(0, start, stop);
            std::vector<Tensor> batch(whole.size());
            for (std::size_t i = 0; i < whole.size(); ++i) {
                if (!whole[i].defined()) continue;
                // joined_for_epoch() gives families fed the same arrays one shared tensor.
                // is_same() recognises it here, so its rows are gathered once per batch and the
                // result is reused.
                for (std::size_t j = 0; j < i && !batch[i].defined(); ++j)
                    if (whole[j].is_same(whole[i])) batch[i] = batch[j];
                if (!batch[i].defined()) batch[i] = whole[i].index_select(0, idx);
            }
            for (auto &p : p_) p.mutable_grad() = Tensor();
            // A short last batch gets a thread count of its own, based on its real number of rows.
            const ThreadsFor batch_threads(static_cast<double>(stop - start) * largest_product());
            Tensor loss = loss_joined(batch, true);
            const double value = loss.item<double>();
            // Checked before backward(), because a step with NaN gradients would spread NaN
            // through the weights and the moments.
            if (!std::isfinite(value)) {
                finite = false;
                return value;
            }
            loss.backward();
            adam_step();
            ++global_step_;
            // Weighted by batch size: with batches of 4, 4 and 2 the result is (4a + 4b + 2c) /
            // 10, so the short batch does not count as much as a full one.
            total += value * static_cast<double>(stop - start);
        }
        return total / static_cast<double>(n);
    }

    std::int64_t global_step() const override { return global_step_; }

    // Writes the snapshot that load_state() reads back field by field, so the two must change
    // together. Names and shapes go in beside the weights for checking; the moments follow without
    // shapes, since they share those of their parameters. With `generator` the random state is
    // added, which lets shuffling and dropout resume where they stopped.
    std::string state(bool generator) const override {
        StateWriter w;
        w.bytes(kMagic, 4);
        w.u16(kVersion);
        w.text(s_.kind);
        w.u32(static_cast<std::uint32_t>(p_.size()));
        for (std::size_t i = 0; i < p_.size(); ++i) {
            w.text(names_[i]);
            w.u32(static_cast<std::uint32_t>(p_[i].dim()));
            for (auto d : p_[i].sizes()) w.i64(d);
            Tensor c = p_[i].detach().contiguous();
            w.floats(c.data_ptr<float>(), static_cast<std::size_t>(c.numel()));
        }
        w.i64(global_step_);
        w.i64(adam_t_);
        for (std::size_t i = 0; i < p_.size(); ++i) {
            w.floats(m_[i].data_ptr<float>(), static_cast<std::size_t>(m_[i].numel()));
            w.floats(v_[i].data_ptr<float>(), static_cast<std::size_t>(v_[i].numel()));
        }
        w.u8(generator ? 1 : 0);
        if (generator) {
            Tensor g = gen_.get_state().contiguous();
            w.u32(static_cast<std::uint32_t>(g.numel()));
            w.bytes(g.data_ptr<std::uint8_t>(), static_cast<std::size_t>(g.numel()));
        }
        return w.take();
    }

    // Restores a snapshot in two stages. Everything is first read into local buffers and checked
    // against this graph, and the model is written to only after that, so a snapshot refused on
    // the way leaves the model unchanged.
    void load_state(const std::string &bytes) override {
        StateReader r(bytes);
        char magic[4] = {};
        r.bytes(magic, 4);
        if (std::memcmp(magic, kMagic, 4) != 0) refuse("not a model snapshot");
        const auto version = r.u16();
        if (version != kVersion) refuse("snapshot format version " + std::to_string(version) + " is not known");
        const std::string kind = r.text();
        if (kind != s_.kind) refuse("a snapshot of a " + kind + " model, this graph is a " + s_.kind + " model");
        const std::size_t count = r.count(8);
        if (count != p_.size())
            refuse("the snapshot holds " + std::to_string(count) + " parameters, the graph " + std::to_string(p_.size()));
        std::vector<std::vector<float>> values(count), m(count), v(count);
        for (std::size_t i = 0; i < count; ++i) {
            const std::string name = r.text();
            if (name != names_[i]) refuse("the snapshot's parameter " + name + " is not the graph's " + names_[i]);
            const std::size_t ndim = r.count(8);
            std::vector<std::int64_t> shape;
            for (std::size_t d = 0; d < ndim; ++d) shape.push_back(r.i64());
            const std::vector<std::int64_t> mine(p_[i].sizes().begin(), p_[i].sizes().end());
            if (shape != mine)
                refuse("the parameter " + name + " is " + shape_text(shape) + " in the snapshot, " + shape_text(mine) +
                       " in the graph");
            // Sized from the graph's own tensor, whose shape has just been found equal, so the
            // later copy into p_ fits exactly.
            values[i].resize(static_cast<std::size_t>(p_[i].numel()));
            r.floats(values[i].data(), values[i].size());
        }
        const std::int64_t step = r.i64(), adam_t = r.i64();
        if (step < 0 || adam_t < 0) refuse("the snapshot's step counts are negative");
        for (std::size_t i = 0; i < count; ++i) {
            m[i].resize(values[i].size());
            v[i].resize(values[i].size());
            r.floats(m[i].data(), m[i].size());
            r.floats(v[i].data(), v[i].size());
        }
        Tensor gen_state;
        // A snapshot written without the generator leaves the current random state in place.
        if (r.u8()) {
            const std::size_t n = r.count(1);
            gen_state = torch::empty({static_cast<std::int64_t>(n)}, torch::kUInt8);
            r.bytes(gen_state.data_ptr<std::uint8_t>(), n);
        }
        // Must stay ahead of the first change to the model, as the generator state just below is
        // already one.
        r.finish();
        // The generator goes first because its state can still be rejected. After it come plain
        // copies between buffers of matching size, and the weights, moments and counts change
        // together.
        if (gen_state.defined()) {
            try {
                gen_.set_state(gen_state);
            } catch (const std::exception &) {
                refuse("the snapshot's generator state is not valid");
            }
        }
        torch::NoGradGuard nograd;
        for (std::size_t i = 0; i < count; ++i) {
            std::memcpy(p_[i].data_ptr<float>(), values[i].data(), values[i].size() * sizeof(float));
            std::memcpy(m_[i].data_ptr<float>(), m[i].data(), m[i].size() * sizeof(float));
            std::memcpy(v_[i].data_ptr<float>(), v[i].data(), v[i].size() * sizeof(float));
        }
        global_step_ = step;
        adam_t_ = adam_t;
    }

    // Returns the earlier thread count so that the caller can put it back.
    int set_threads(int n) override {
        const int before = intra_op_threads();
        set_intra_op_threads(n);
        return before;
    }

private:
    // The given inputs as tensors (undefined where not given), with their row count.
    struct Fed {
        std::vector<Tensor> t;
        // -1 means that no input was given, which is distinct from an array with 0 rows.
        std::int64_t rows = -1;
    };

    std::size_t segments() const { return s_.segments.size(); }
    // Sequence inputs come in three families of one array per segment, in the order encoder,
    // decoder, target. Input k belongs to family k / segments() and segment k % segments(), and
    // the code below relies on this layout.
    std::size_t input_count() const { return s_.kind == "static" ? segments() : 3 * segments(); }

    // With 2 segments in a sequence graph, k = 1 is "seg1_inputoh", k = 3 is "seg1_decinoh" and k
    // = 4 is "seg0_outputoh".
    std::string input_name(std::size_t k) const {
        const std::size_t n = segments();
        if (s_.kind == "static" || k < n) return "seg" + std::to_string(k % n) + "_inputoh";
        return "seg" + std::to_string(k % n) + (k < 2 * n ? "_decinoh" : "_outputoh");
    }

    // The leading -1 stands for the batch size, which is free. Encoder inputs are in_len steps
    // long, decoder inputs and targets out_len.
    std::vector<std::int64_t> input_shape(std::size_t k) const {
        const std::int64_t card = s_.segments[k % segments()];
        if (s_.kind == "static") return {-1, card};
        return {-1, k < segments() ? s_.in_len : s_.out_len, card};
    }

    // Wraps the given arrays as tensors after checking their shapes. The list may be short or
    // contain entries without data; those stay undefined, and need() refuses them where they are
    // required. The first array given fixes the row count for the others.
    Fed check_inputs(const std::vector<Input> &inputs) const {
        if (inputs.size() > input_count())
            refuse("the graph has " + std::to_string(input_count()) + " inputs, " + std::to_string(inputs.size()) +
                   " arrays given");
        Fed fed;
        fed.t.resize(input_count());
        std::string first;
        for (std::size_t k = 0; k < inputs.size(); ++k) {
            const Input &in = inputs[k];
            if (!in.data) continue;
            const auto want = input_shape(k);
            bool ok = in.shape.size() == want.size();
            // Starts at dimension 1 because the batch size is compared between the inputs further
            // down.
            for (std::size_t d = 1; ok && d < want.size(); ++d) ok = in.shape[d] == want[d];
            if (!ok)
                refuse("the input " + input_name(k) + " must be " + shape_text(want) + ", given an array of shape " +
                       shape_text(in.shape));
            if (fed.rows < 0) {
                fed.rows = in.shape[0];
                first = input_name(k);
            } else if (in.shape[0] != fed.rows) {
                refuse("the input " + input_name(k) + " has " + std::to_string(in.shape[0]) + " rows, " + first +
                       " has " + std::to_string(fed.rows));
            }
            // The tensor borrows the caller's memory without copying, so the array has to live
            // until the call returns. The const_cast is there because from_blob takes a plain
            // pointer.
            fed.t[k] = torch::from_blob(const_cast<void *>(in.data), in.shape, torch::kFloat32);
        }
        return fed;
    }

    void need(const Fed &fed, std::size_t k) const {
        if (!fed.t[k].defined()) refuse("the input " + input_name(k) + " is needed and was not given");
    }
    void need_family(const Fed &fed, std::size_t family) const {
        for (std::size_t k = 0; k < segments(); ++k) need(fed, family * segments() + k);
    }
    void require_all(const Fed &fed) const {
        for (std::size_t k = 0; k < input_count(); ++k) need(fed, k);
    }

    // The inputs joined per family: static (x); sequence (encoder, decoder, target), the
    // decoder and target tensors undefined when not given.
    std::vector<Tensor> joined(const std::vector<Tensor> &t) const {
        const std::size_t n = segments();
        // Segments are joined along the last axis, so widths 3 and 5 become one of 8, which is W_.
        // One missing segment leaves the whole family undefined rather than narrower.
        auto join = [&](std::size_t family) {
            std::vector<Tensor> parts(t.begin() + family * n, t.begin() + (family + 1) * n);
            for (const auto &p : parts)
                if (!p.defined()) return Tensor();
            return torch::cat(parts, -1);
        };
        if (s_.kind == "static") return {join(0)};
        return {join(0), join(1), join(2)};
    }

    // The inputs joined per family for a training epoch, as joined() gives them.  The autoencoder's
    // usual feed is the same arrays three times: a family fed the very arrays of the first is its
    // tensor, joined (and later batched) once.  The values go into buffers of the per-thread scratch
    // list, which the next epoch takes over, so an epoch faults no fresh memory in for its copy.
    std::vector<Tensor> joined_for_epoch(const Fed &fed) const {
        const std::size_t n = segments(), families = s_.kind == "static" ? 1 : 3;
        std::vector<Tensor> out(families);
        for (std::size_t family = 0; family < families; ++family) {
            // Equal pointers alone do not make equal tensors: the encoder family has in_len steps
            // and the others out_len, so the lengths must agree too.
            bool same = family > 0 && s_.in_len == s_.out_len;
            for (std::size_t k = 0; same && k < n; ++k) same = fed.t[family * n + k].data_ptr() == fed.t[k].data_ptr();
            if (same) {
                // Copies the handle and not the values; train_epoch() depends on this identity to
                // spot the shared family.
                out[family] = out[0];
                continue;
            }
            // Reads each segment without a test, so require_all() must have passed before.
            const std::vector<Tensor> parts(fed.t.begin() + family * n, fed.t.begin() + (family + 1) * n);
            std::vector<std::int64_t> shape = parts[0].sizes().vec();
            shape.back() = 0;
            for (const auto &p : parts) shape.back() += p.size(-1);
            std::int64_t numel = 1;
            for (auto d : shape) numel *= d;
            Tensor buffer = kernels::scratch(numel).view(shape);
            torch::cat_out(buffer, parts, -1);
            out[family] = buffer;
        }
        return out;
    }

    // The multiply-adds per row of the largest product of a pass (a cell's step, a dense layer).
    double largest_product() const {
        double most = 0.0;
        for (std::size_t i = 0; i < p_.size(); ++i)
            if (kernel_[i]) most = std::max(most, static_cast<double>(p_[i].numel()));
        return most;
    }

    // ------------------------------------------------------------------ parameters

    std::size_t add(const std::string &name, Tensor value, bool kernel) {
        p_.push_back(value.set_requires_grad(true));
        names_.push_back(name);
        kernel_.push_back(kernel);
        return p_.size() - 1;
    }
    Tensor glorot(std::int64_t in, std::int64_t out) {
        // Uniform limits shrink as the layer grows: 10 inputs and 50 outputs give sqrt(6 / 60),
        // about 0.316.
        const double limit = std::sqrt(6.0 / static_cast<double>(in + out));
        return torch::empty({in, out}, torch::kFloat32).uniform_(-limit, limit, gen_);
    }
    Cell add_cell(const std::string &scope, std::int64_t in) {
        const std::int64_t u = s_.cell;
        // The input width comes first in the rows and the u recurrent rows after it; the 4 * u
        // columns are the four gates side by side.
        const std::size_t k = add(scope + "/kernel", glorot(in + u, 4 * u), true);
        const std::size_t b = add(scope + "/bias", torch::zeros({4 * u}, torch::kFloat32), false);
        return {k, b, in};
    }
    std::pair<std::size_t, std::size_t> add_dense(const std::string &scope, std::int64_t in, std::int64_t out) {
        const std::size_t k = add(scope + "/W", glorot(in, out), true);
        const std::size_t b = add(scope + "/b", torch::zeros({out}, torch::kFloat32), false);
        return {k, b};
    }

    // Checks the sequence settings, then registers encoder cells, optional hidden-state layers,
    // decoder cells and the output projection in that order.
    void build_sequence() {
        if (s_.in_len < 1 || s_.out_len < 1) refuse("the sequence lengths must be at least 1");
        if (s_.cell < 1) refuse("cell_size must be at least 1");
        if (s_.layers < 1) refuse("num_layers must be at least 1");
        // 0 and 1 behave alike, because step 0 reads the GO vector whatever the setting; a
        // negative value is folded into them.
        if (s_.use_previous_from < 0) s_.use_previous_from = 0;
        if (s_.fuse) {
            if (s_.fuse_from < 0 || s_.fuse_to < 0 || s_.fuse_from >= W_ || s_.fuse_to >= W_)
                refuse("the fusion range lies outside the decoder input");
            // The fused input must stay W_ wide. With W_ = 10, a range from 5 to 4 is empty and
            // gives 5 + 0 + 5 = 10 columns, while 6 to 4 would give 6 + 0 + 5 = 11.
            if (s_.fuse_from > s_.fuse_to + 1) refuse("the fusion range changes the decoder input width");
        }
        for (auto w : s_.hidden_ae)
            if (w < 1) refuse("every hidden-state layer needs at least one unit");
        if (!(s_.l2 >= 0.0) || !std::isfinite(s_.l2)) refuse("the L2 coefficient must be a finite number >= 0");
        const std::int64_t u = s_.cell;
        for (std::int64_t l = 0; l < s_.layers; ++l)
            enc_.push_back(add_cell("basic_rnn_seq2seq/encoder/cell_" + std::to_string(l), l == 0 ? W_ : u));
        if (!s_.hidden_ae.empty()) {
            // Each layer's stack reads the final states of all encoder layers side by side. With 2
            // layers of 64 units and hidden_ae = {32} the widths run 128, 32, 64.
            const std::int64_t in = s_.layers == 1 ? u : s_.layers * u;
            for (std::int64_t l = 0; l < s_.layers; ++l) {
                std::vector<std::pair<std::size_t, std::size_t>> hp, cp;
                std::int64_t prev = in;
                const std::size_t n = s_.hidden_ae.size();
                for (std::size_t i = 0; i <= n; ++i) {
                    // The extra round at i == n brings the width back to u, because the result
                    // becomes a decoder cell's initial state.
                    const std::int64_t width = i < n ? s_.hidden_ae[i] : u;
                    const std::string suffix = std::to_string(i) + "_" + std::to_string(l);
                    hp.push_back(add_dense("basic_rnn_seq2seq/hidden_ae_h_" + suffix, prev, width));
                    cp.push_back(add_dense("basic_rnn_seq2seq/hidden_ae_c_" + suffix, prev, width));
                    prev = width;
                }
                hae_h_.push_back(hp);
                hae_c_.push_back(cp);
            }
        }
        for (std::int64_t l = 0; l < s_.layers; ++l)
            dec_.push_back(add_cell("basic_rnn_seq2seq/rnn_decoder/cell_" + std::to_string(l), l == 0 ? W_ : u));
        proj_ = add_dense("basic_rnn_seq2seq/rnn_decoder/cell_proj", u, W_);
        // New column order for the gates, in blocks of u. For u = 2 it is 0, 1, 4, 5, 2, 3, 6, 7,
        // which swaps the middle two blocks.
        perm_ = torch::cat({torch::arange(0, u), torch::arange(2 * u, 3 * u), torch::arange(u, 2 * u),
                            torch::arange(3 * u, 4 * u)});
        forget_ = torch::zeros({4 * u}, torch::kFloat32);
        // The ones sit in the second block, where the forget gate is after the permutation, so
        // this must be added to a bias that is already permuted. It is no parameter and appears in
        // neither weights() nor the L2 penalty.
        forget_.slice(0, u, 2 * u).fill_(1.0);
    }

    void build_static() {
        if (s_.hidden.empty()) refuse("the static autoencoder needs at least one hidden layer");
        for (auto w : s_.hidden)
            if (w < 1) refuse("every hidden layer needs at least one unit");
        // The negated form refuses NaN too. A negative value passes and turns dropout off in
        // static_forward().
        if (!(s_.dropout < 1.0)) refuse("the drop probability must be below 1");
        if (s_.loss != "CE" && s_.loss != "mean_square") refuse("unknown loss '" + s_.loss + "'");
        // Run on a dummy value for its check alone, so an unknown activation is refused at
        // construction and not at the first pass.
        activate(s_.activation, torch::zeros({1}));
        std::int64_t prev = W_;
        // The first layer has no number and the output layer takes the next free one: two hidden
        // layers give FullyConnected and FullyConnected_1, and the output is FullyConnected_2.
        auto layer_name = [](std::size_t i) {
            return i == 0 ? std::string("FullyConnected") : "FullyConnected_" + std::to_string(i);
        };
        for (std::size_t i = 0; i < s_.hidden.size(); ++i) {
            hidden_.push_back(add_dense(layer_name(i), prev, s_.hidden[i]));
            prev = s_.hidden[i];
        }
        out_ = add_dense(layer_name(s_.hidden.size()), prev, W_);
    }

    // ------------------------------------------------------------------ sequence network

    // A cell with its gates in the order (i, f, j, o): the input and recurrent kernels as
    // LibTorch's layers hold them, (4u, in) and (4u, u), and the bias with the forget bias added.
    struct TorchCell {
        Tensor w_ih, w_hh, bias;
    };
    // Built from the current weights in each pass, since training changes them. index_select,
    // slice and t are differentiable, so gradients arrive in the stored kernel in its own gate
    // order.
    TorchCell torch_cell(const Cell &c) const {
        Tensor k = p_[c.kernel].index_select(1, perm_);
        return {k.slice(0, 0, c.in).t().contiguous(), k.slice(0, c.in).t().contiguous(),
                p_[c.bias].index_select(0, perm_) + forget_};
    }
    Tensor dense(const std::pair<std::size_t, std::size_t> &d, const Tensor &x) const {
        return linear_product(x, p_[d.first].t(), p_[d.second]);
    }

    // Tells whether any decoder step reads a given input. Step 0 takes GO, so one step needs none.
    // Without feedback, or with fusion, the later steps read them. Otherwise it is steps 1 up to
    // use_previous_from - 1: a value of 3 with 5 steps reads them at steps 1 and 2, a value of 1
    // at none.
    bool needs_given_decoder() const {
        const std::int64_t T = s_.out_len;
        if (T < 2) return false;
        if (!s_.feedback || s_.fuse) return true;
        return std::min(s_.use_previous_from, T) > 1;
    }

    // The encoder (always) and, with `decoder`, the decoder from `enc` (B, in_len, W) and the
    // given decoder inputs `dec` (B, out_len, W, undefined when not needed).
    SeqPass sequence_pass(const Tensor &enc, const Tensor &dec, bool decoder, bool step_loop) const {
        SeqPass r;
        const std::int64_t B = enc.size(0), L = s_.layers;
        Tensor x = enc;
        for (std::int64_t l = 0; l < L; ++l) {
            const TorchCell c = torch_cell(enc_[l]);
            // The per-step output is requested only when another layer will read it; from the top
            // layer the final states in run[1] and run[2] are enough.
            auto run = lstm_layer(x, c.w_ih, c.bias, c.w_hh, Tensor(), Tensor(), {}, false, l + 1 < L);
            r.enc_h.push_back(run[1]);
            r.enc_c.push_back(run[2]);
            x = run[0];
        }
        r.init_c = r.enc_c;
        r.init_h = r.enc_h;
        if (!s_.hidden_ae.empty()) {
            // Taken from the enc_ lists, which stay as they are while the loop below replaces the
            // init_ entries, so each layer's stack sees the original encoder states.
            const Tensor hin = L == 1 ? r.enc_h[0] : torch::cat(r.enc_h, -1);
            const Tensor cin = L == 1 ? r.enc_c[0] : torch::cat(r.enc_c, -1);
            for (std::int64_t l = 0; l < L; ++l) {
                Tensor nh = hin, nc = cin;
                for (std::size_t i = 0; i < hae_h_[l].size(); ++i) {
                    const std::string suffix = std::to_string(i) + "_" + std::to_string(l);
                    // These layers are linear: no activation follows. Each intermediate result is
                    // kept under its name so that run() can return it.
                    nh = dense(hae_h_[l][i], nh);
                    nc = dense(hae_c_[l][i], nc);
                    r.hidden["hidden_ae_h_" + suffix] = nh;
                    r.hidden["hidden_ae_c_" + suffix] = nc;
                }
                r.init_c[l] = nc;
                r.init_h[l] = nh;
            }
        }
        if (!decoder) return r;
        const std::int64_t T = s_.out_len;
        const Tensor go = torch::full({B, W_}, s_.go_value, torch::kFloat32);
        // the projection as LibTorch's linear layers keep it, (out, in)
        const Tensor Pt = p_[proj_.first].t().contiguous(), pb = p_[proj_.second];
        std::vector<TorchCell> cells;
        for (const auto &c : dec_) cells.push_back(torch_cell(c));
        // True when no step depends on an earlier prediction. The inputs are then all known in
        // advance and the layers can run over the whole sequence at once.
        const bool teacher = !s_.feedback || (!s_.fuse && s_.use_previous_from >= T);
        if (teacher && !step_loop) {
            // The given inputs are shifted by one step behind GO: for T = 4 the sequence is GO,
            // d0, d1, d2, and the last given row is never read. With T = 1 `dec` is not touched,
            // as it may be undefined.
            Tensor seq = T > 1 ? torch::cat({go.unsqueeze(1), dec.slice(1, 0, T - 1)}, 1) : go.unsqueeze(1);
            for (std::int64_t l = 0; l < L; ++l)
                seq = lstm_layer(seq, cells[l].w_ih, cells[l].bias, cells[l].w_hh, r.init_h[l], r.init_c[l], {},
                                 false, true)[0];
            r.network = linear_product(seq, Pt, pb);
            return r;
        }
        std::vector<Tensor> h = r.init_h, c = r.init_c;
        Tensor prev;
        for (std::int64_t t = 0; t < T; ++t) {
            // An undefined `dec` is acceptable only when each later step is replaced by the
            // previous prediction; needs_given_decoder() decides that for run().
            Tensor inp = t == 0 ? go : (dec.defined() ? dec.select(1, t - 1) : Tensor());
            if (t > 0 && s_.feedback && t >= s_.use_previous_from) {
                if (!s_.fuse)
                    inp = prev;
                else
                    inp = torch::cat({inp.slice(1, 0, s_.fuse_from), prev.slice(1, s_.fuse_from, s_.fuse_to + 1),
                                      inp.slice(1, s_.fuse_to + 1)},
                                     -1);
            }
            Tensor xt = inp;
            std::vector<Tensor> sc, sh;
            for (std::int64_t l = 0; l < L; ++l) {
                // one step as a sequence of one: the same node as the whole sequences above
                auto step = lstm_layer(xt.unsqueeze(1), cells[l].w_ih, cells[l].bias, cells[l].w_hh, h[l], c[l], {},
                                       false, false);
                h[l] = step[1];
                c[l] = step[2];
                sc.push_back(c[l]);
                sh.push_back(h[l]);
                xt = h[l];
            }
            // What is fed back is the raw projection, without a softmax; the loss applies its own.
            prev = linear_product(xt, Pt, pb);
            r.step_out.push_back(prev);
            r.step_c.push_back(sc);
            r.step_h.push_back(sh);
        }
        r.network = torch::stack(r.step_out, 1);
        return r;
    }

    // The sequence kind penalises all parameters, biases included, by l2 * sum of squares. The
    // static kind takes only the hidden layers' kernels, with a factor of one half: a sum of 200
    // and decay 0.001 add 0.1. penalty_of() and penalised() repeat these rules for single terms
    // and must stay in step.
    Tensor penalty() const {
        Tensor total = torch::zeros({}, torch::kFloat32);
        if (s_.kind == "sequence") {
            if (s_.l2 > 0.0)
                for (const auto &p : p_) total = total + s_.l2 * p.pow(2).sum();
        } else {
            for (const auto &d : hidden_) total = total + s_.decay * 0.5 * p_[d.first].pow(2).sum();
        }
        return total;
    }
    Tensor penalty_of(std::size_t i) const {
        if (s_.kind == "sequence") return s_.l2 * p_[i].pow(2).sum();
        return s_.decay * 0.5 * p_[i].pow(2).sum();
    }
    // The penalised parameters, in parameter order.
    std::vector<std::size_t> penalised() const {
        std::vector<std::size_t> out;
        if (s_.kind == "sequence") {
            // With l2 at 0 the sequence graph has no penalty terms, so asking for a
            // "regularization/" output is refused instead of answered with 0.
            if (s_.l2 > 0.0)
                for (std::size_t i = 0; i < p_.size(); ++i) out.push_back(i);
        } else {
            for (const auto &d : hidden_) out.push_back(d.first);
        }
        return out;
    }

    Tensor static_forward(const Tensor &x, bool train, std::map<std::string, Tensor> *layers) {
        Tensor h = x;
        if (train && s_.dropout >= 0.0) {
            const double keep = 1.0 - s_.dropout;
            // Dropout acts on the input alone. Kept values are divided by the keep probability so
            // that the expected value stays the same: at dropout 0.2 an input of 1 becomes 1.25 or
            // 0. At dropout 0 nothing is drawn from the generator.
            if (keep < 1.0) h = h * torch::empty_like(h).bernoulli_(keep, gen_) / keep;
        }
        for (std::size_t i = 0; i < hidden_.size(); ++i) {
            h = activate(s_.activation, dense(hidden_[i], h));
            if (layers) (*layers)["hidden_" + std::to_string(i)] = h;
        }
        // Returned without an activation; the cross-entropy loss applies log_softmax itself.
        return dense(out_, h);
    }

    Tensor loss_of(const std::vector<Tensor> &t, bool train) { return loss_joined(joined(t), train); }

    Tensor loss_joined(const std::vector<Tensor> &j, bool train) {
        const double S = static_cast<double>(segments());
        if (s_.kind == "static") {
            const Tensor &x = j[0];
            Tensor out = static_forward(x, train, nullptr);
            // One softmax spans all segments. Dividing by S makes a row of S one-hot segments sum
            // to 1: with 2 segments each target is 0.5, and a uniform output over 4 columns costs
            // ln 4, about 1.386.
            Tensor loss = s_.loss == "CE" ? -(x / S * torch::log_softmax(out, -1)).sum(-1).mean()
                                          : (out - x).pow(2).mean();
            return loss + penalty();
        }
        SeqPass r = sequence_pass(j[0], j[1], true, false);
        // The same cross-entropy as for the static kind, averaged over samples and time steps.
        Tensor ce = -(j[2] / S * torch::log_softmax(r.network, -1)).sum(-1).mean();
        return ce + penalty();
    }

    // Works in two passes over the names. The first answers penalties and inputs, refuses unknown
    // names and notes whether the network must run; the second picks layer outputs. Thus the full
    // set of inputs is required only when a layer's value is requested.
    void run_static(const Fed &fed, const std::vector<std::string> &names, std::map<std::string, Tensor> &out) {
        bool forward = false;
        for (const auto &n : names) {
            if (starts_with(n, "regularization/")) {
                out[n] = regularization(n);
            } else if (starts_with(n, "seg") && n.size() > 8 && n.substr(n.size() - 8) == "_inputoh") {
                out[n] = input_by_name(fed, n);
            } else if (n == "inputs" || n == "output" || starts_with(n, "hidden_")) {
                forward = true;
            } else {
                refuse("the graph has no output " + n);
            }
        }
        if (!forward) return;
        need_family(fed, 0);
        const Tensor x = joined(fed.t)[0];
        std::map<std::string, Tensor> layers;
        layers["output"] = static_forward(x, false, &layers);
        layers["inputs"] = x;
        for (const auto &n : names) {
            if (out.count(n)) continue;
            auto it = layers.find(n);
            // The first pass lets any name beginning with "hidden_" through, so an index past the
            // last layer is caught here.
            if (it == layers.end()) refuse("the graph has no output " + n);
            out[n] = it->second;
        }
    }

    Tensor regularization(const std::string &n) const {
        const std::string param = n.substr(std::strlen("regularization/"));
        for (std::size_t i : penalised())
            if (names_[i] == param) return penalty_of(i);
        refuse("the graph has no output " + n);
    }

    Tensor input_by_name(const Fed &fed, const std::string &n) const {
        for (std::size_t k = 0; k < input_count(); ++k)
            if (input_name(k) == n) {
                need(fed, k);
                return fed.t[k];
            }
        refuse("the graph has no output " + n);
    }

    // Reads the decimal number at position `at` and ignores what follows, or gives -1 when no
    // digit is there. The limit of 9 digits keeps the value far inside the integer range, so stoll
    // cannot overflow.
    static std::int64_t index_after(const std::string &n, std::size_t at) {
        std::size_t end = at;
        while (end < n.size() && std::isdigit(static_cast<unsigned char>(n[end]))) ++end;
        if (end == at || end - at > 9) return -1;
        return std::stoll(n.substr(at, end - at));
    }

    // Resolves the names in two passes. The first answers what comes straight from inputs or
    // weights and collects in three flags how much of the network the others need; then a single
    // sequence_pass() serves them all.
    void run_sequence(const Fed &fed, const std::vector<std::string> &names, std::map<std::string, Tensor> &out) {
        bool encoder = false, decoder = false, step_loop = false;
        const std::int64_t T = s_.out_len;
        for (const auto &n : names) {
            if (starts_with(n, "regularization/")) {
                out[n] = regularization(n);
            } else if (starts_with(n, "seg")) {
                out[n] = input_by_name(fed, n);
            } else if (starts_with(n, "encoder/") || starts_with(n, "hidden_ae_")) {
                encoder = true;
            } else if (n == "network" || starts_with(n, "rnn_decoder/output_")) {
                encoder = decoder = true;
            } else if (starts_with(n, "rnn_decoder/state_")) {
                // Per-step states exist only when the decoder runs step by step, so these names
                // rule out the whole-sequence path.
                encoder = decoder = step_loop = true;
            } else if (starts_with(n, "decoder_input_") || starts_with(n, "decoder_target_")) {
                const bool target = starts_with(n, "decoder_target_");
                const std::int64_t t = index_after(n, std::strlen(target ? "decoder_target_" : "decoder_input_"));
                if (t < 0 || t >= T) refuse("the graph has no output " + n);
                const std::size_t family = target ? 2 : 1;
                // Step 0 has no array behind it, so the GO row is repeated for the batch size of
                // whichever input was given.
                if (!target && t == 0) {
                    if (fed.rows < 0) refuse("the GO step needs at least one input array for its batch size");
                    out[n] = torch::full({fed.rows, W_}, s_.go_value, torch::kFloat32);
                    continue;
                }
                need_family(fed, family);
                // Decoder input t is the given row t - 1, target t is row t. This is the fed value
                // even at steps where the network would use its own prediction instead.
                out[n] = joined(fed.t)[family].select(1, target ? t : t - 1);
            } else {
                refuse("the graph has no output " + n);
            }
        }
        if (!encoder) return;
        need_family(fed, 0);
        const auto j = joined(fed.t);
        // Decoder inputs are demanded only if some step reads them, so a graph that runs on its
        // own predictions works from the encoder inputs alone.
        if (decoder && needs_given_decoder()) need_family(fed, 1);
        SeqPass r = sequence_pass(j[0], j[1], decoder, step_loop);
        for (const auto &n : names) {
            if (out.count(n)) continue;
            if (n == "network") {
                out[n] = r.network;
            } else if (starts_with(n, "encoder/state_")) {
                const std::int64_t l = index_after(n, std::strlen("encoder/state_"));
                // The tail starts after the number as printed, so a leading zero is refused:
                // "encoder/state_01/c" parses as 1 and leaves "1/c".
                const std::string tail = l < 0 ? "" : n.substr(std::strlen("encoder/state_") + std::to_string(l).size());
                if (l < 0 || l >= s_.layers || (tail != "/c" && tail != "/h")) refuse("the graph has no output " + n);
                out[n] = tail == "/c" ? r.enc_c[l] : r.enc_h[l];
            } else if (starts_with(n, "hidden_ae_")) {
                auto it = r.hidden.find(n);
                if (it == r.hidden.end()) refuse("the graph has no output " + n);
                out[n] = it->second;
            } else if (starts_with(n, "rnn_decoder/output_")) {
                const std::int64_t t = index_after(n, std::strlen("rnn_decoder/output_"));
                // The length comparison refuses both trailing text and leading zeros, such as
                // "output_3x" and "output_03".
                if (t < 0 || t >= T || std::to_string(t).size() + std::strlen("rnn_decoder/output_") != n.size())
                    refuse("the graph has no output " + n);
                out[n] = r.network.select(1, t);
            } else {  // rnn_decoder/state_<t>_<l>/c|h
                // In "rnn_decoder/state_12_0/h" t is 12, at2 then points at the underscore, l is 0
                // and the tail is "/h". A part that fails to parse becomes -1 and is refused
                // below.
                const std::size_t at = std::strlen("rnn_decoder/state_");
                const std::int64_t t = index_after(n, at);
                const std::size_t at2 = at + (t < 0 ? 0 : std::to_string(t).size());
                const std::int64_t l = (t >= 0 && at2 < n.size() && n[at2] == '_') ? index_after(n, at2 + 1) : -1;
                const std::string tail = l < 0 ? "" : n.substr(at2 + 1 + std::to_string(l).size());
                if (t < 0 || t >= T || l < 0 || l >= s_.layers || (tail != "/c" && tail != "/h"))
                    refuse("the graph has no output " + n);
                out[n] = tail == "/c" ? r.step_c[t][l] : r.step_h[t][l];
            }
        }
    }

    void adam_step() {
        torch::NoGradGuard nograd;
        // Counted up before use, because at 0 both corrections would be 0 and the step would
        // divide by them. At the first step they are 0.1 and 0.001, which turns the update into
        // about the learning rate times the sign of the gradient.
        ++adam_t_;
        const double bc1 = 1.0 - std::pow(kBeta1, static_cast<double>(adam_t_));
        const double bc2 = 1.0 - std::pow(kBeta2, static_cast<double>(adam_t_));
        for (std::size_t i = 0; i < p_.size(); ++i) {
            // A parameter without a gradient is left alone entirely: its moments do not decay
            // either.
            if (!p_[i].grad().defined()) continue;
            const Tensor &g = p_[i].grad();
            // The kernel walks raw float pointers in step, so it needs a dense gradient laid out
            // like the parameter. A transposed one would be paired with the wrong weights and
            // takes the tensor operations below.
            if (g.is_contiguous() && g.scalar_type() == torch::kFloat32 && g.layout() == torch::kStrided) {
                kernels::adam_update(g.numel(), p_[i].data_ptr<float>(), g.data_ptr<float>(), m_[i].data_ptr<float>(),
                                     v_[i].data_ptr<float>(), kBeta1, kBeta2, s_.learning_rate / bc1, std::sqrt(bc2),
                                     kEpsilon);
                continue;
            }
            m_[i].mul_(kBeta1).add_(g, 1.0 - kBeta1);
            v_[i].mul_(kBeta2).addcmul_(g, g, 1.0 - kBeta2);
            // Both moments must be updated before this line, since the step uses their new values.
            Tensor denom = (v_[i].sqrt() / std::sqrt(bc2)).add_(kEpsilon);
            p_[i].addcdiv_(m_[i], denom, -s_.learning_rate / bc1);
        }
    }

    AutoencoderSettings s_;
    at::Generator gen_;
    std::int64_t W_ = 0;
    // Parameters with their first and second Adam moments. These, names_ and kernel_ share one
    // index, which add() returns and the cells and layers store.
    std::vector<Tensor> p_, m_, v_;
    std::vector<std::string> names_;
    std::vector<bool> kernel_;
    // Both counts rise by one per training batch. global_step_ is the one reported to the caller,
    // adam_t_ drives the bias correction.
    std::int64_t global_step_ = 0, adam_t_ = 0;
    // sequence
    std::vector<Cell> enc_, dec_;
    // Indexed by decoder layer, then by depth in that layer's stack; each pair holds the positions
    // of kernel and bias in p_.
    std::vector<std::vector<std::pair<std::size_t, std::size_t>>> hae_h_, hae_c_;
    std::pair<std::size_t, std::size_t> proj_{};
    Tensor perm_, forget_;
    // static
    std::vector<std::pair<std::size_t, std::size_t>> hidden_;
    std::pair<std::size_t, std::size_t> out_{};
};

}  // namespace
}  // namespace zentra::nn

// Entry point with C linkage and default visibility, so it can be looked up by its plain name in
// the built library. The caller owns the returned object. A standard exception becomes a null
// result with its text in `error`, which is not touched on success.
extern "C" __attribute__((visibility("default"))) zentra::nn::Autoencoder *zentra_nn_create_autoencoder(
    const zentra::nn::AutoencoderSettings &settings, std::uint64_t seed, std::string &error) {
    static std::once_flag once;
    // LibTorch throws when this count is set a second time or after its pool has started. Catching
    // inside the lambda matters: an exception leaving call_once would escape this function and
    // leave the flag unset, so the next call would try again.
    std::call_once(once, [] {
        try {
            at::set_num_interop_threads(1);
        } catch (const std::exception &) {  // already set by the process: left as it is
        }
    });
    try {
        return new zentra::nn::TorchAutoencoder(settings, seed);
    } catch (const std::exception &e) {
        error = e.what();
        return nullptr;
    }
}
