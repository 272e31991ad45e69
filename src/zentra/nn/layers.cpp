/*
 * Builds the layers of a network from their settings and runs them on LibTorch tensors. make_layer
 * picks a class by its kind; the constructor checks the settings against the input shape, draws
 * the parameters and sets out_shape, which leaves out the batch axis. forward then takes a Flow of
 * values, an optional step mask and, from the attention layers, the step weights, and returns a
 * new one. Parameters are found by position, so forward relies on the order in which the
 * constructor pushed them. All random draws come from the generator passed in, so the order of
 * construction and of calls decides what a seed yields.
 */
#include "zentra/nn/layers.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "zentra/nn/sequence_ops.hpp"

namespace zentra::nn {

namespace {

using torch::Tensor;

// Writes a shape without its batch axis for error texts, a negative size standing for an unknown
// one: {-1, 8} becomes "(batch, None, 8)".
std::string shape_text(const std::vector<std::int64_t> &shape) {
    std::string s = "(batch";
    for (auto d : shape) s += d < 0 ? ", None" : ", " + std::to_string(d);
    return s + ")";
}

[[noreturn]] void refuse(const std::string &text) { throw std::invalid_argument(text); }

// The rank leaves out the batch axis, so a layer on (batch, steps, features) asks for rank 2.
void need_rank(const LayerSettings &cfg, const std::vector<std::int64_t> &in, std::size_t rank, const char *what) {
    if (in.size() != rank)
        refuse("the " + cfg.kind + " layer takes " + what + ", got inputs of shape " + shape_text(in));
}

// Kernels get their size at construction, so an unknown (negative) or zero width has to be refused
// here rather than at the first batch.
std::int64_t known(const LayerSettings &cfg, std::int64_t d) {
    if (d < 1) refuse("the " + cfg.kind + " layer needs a known feature width");
    return d;
}

// Glorot-uniform kernel of outside shape (fan_in, fan_out), held as (fan_out, fan_in).
Tensor glorot(std::int64_t fan_in, std::int64_t fan_out, at::Generator &gen) {
    // With fan_in 8 and fan_out 16 the bound is sqrt(6 / 24) = 0.5.
    const double bound = std::sqrt(6.0 / static_cast<double>(fan_in + fan_out));
    return torch::empty({fan_out, fan_in}, torch::kFloat32).uniform_(-bound, bound, gen);
}

Tensor uniform(std::vector<std::int64_t> shape, double bound, at::Generator &gen) {
    return torch::empty(shape, torch::kFloat32).uniform_(-bound, bound, gen);
}

// Orthogonal recurrent kernel of outside shape (u, 4u): the Q of a normal (4u, u) draw
// with the signs of R's diagonal, held as (4u, u).
Tensor orthogonal(std::int64_t units, at::Generator &gen) {
    // Held as a double so that the cube below cannot overflow: 128 units give an estimate of
    // 16,777,216.
    const double u = static_cast<double>(units);
    const ThreadsFor threads(8.0 * u * u * u);  // the factorisation's multiply-adds
    Tensor a = torch::empty({4 * units, units}, torch::kFloat32).normal_(0.0, 1.0, gen);
    auto qr = torch::linalg_qr(a, "reduced");
    Tensor q = std::get<0>(qr), r = std::get<1>(qr);
    // Flipping Q's columns by the signs of R's diagonal makes the factorisation unique, so the
    // result does not depend on the sign convention of the QR routine.
    Tensor d = torch::sign(r.diagonal());
    // sign() yields 0 for a zero diagonal entry, which would wipe out a whole column of Q; such an
    // entry counts as +1.
    d = torch::where(d == 0, torch::ones_like(d), d);
    return (q * d.unsqueeze(0)).contiguous();
}

// Called once the values are filled in, so that the parameter is a leaf tensor that collects
// gradients.
Tensor trainable(Tensor t) { return t.set_requires_grad(true); }

// Dividing by the keep probability leaves the expected value unchanged, so evaluation needs no
// rescaling: at rate 0.2 an entry is 0 or 1.25. An axis of size 1 in `shape` broadcasts, sharing
// one draw along that axis. Only the dtype and device of `like` are used.
Tensor dropout_noise(const Tensor &like, std::vector<std::int64_t> shape, double rate, at::Generator &gen) {
    const double keep = 1.0 - rate;
    return torch::empty(shape, like.options()).bernoulli_(keep, gen).div_(keep);
}

// Softmax over the steps of (batch, steps) scores; masked steps weigh exactly 0 and a row
// without any step that takes part gets zero weights.  Each row's maximum over its steps
// that take part is subtracted first.
Tensor masked_softmax(const Tensor &scores, const Tensor &mask) {
    const float inf = std::numeric_limits<float>::infinity();
    if (!mask.defined()) {
        // After the shift the largest exponent is 0, so exp cannot overflow. The shift cancels in
        // the quotient, which is why it can be detached without changing the gradient.
        Tensor top = std::get<0>(scores.max(1, true)).detach();
        Tensor e = torch::exp(scores - top);
        return e / e.sum(1, true);
    }
    // Masked steps are set to -inf first, so that a large score on a masked step cannot become the
    // row's maximum and push the others towards 0.
    Tensor top = std::get<0>(scores.masked_fill(mask.logical_not(), -inf).max(1, true)).detach();
    // A row with every step masked has the maximum -inf; 0 takes its place to keep the subtraction
    // below finite.
    top = torch::where(torch::isfinite(top), top, torch::zeros_like(top));
    Tensor e = torch::exp(torch::where(mask, scores - top, torch::full_like(scores, -inf)));
    Tensor sum = e.sum(1, true);
    // Dividing by 1 where the sum is 0 avoids 0 / 0 and its NaN. Scores (1, 3, 9) with the last
    // step masked: the maximum is 3, the exponentials are (0.135, 1, 0) and the weights about
    // (0.119, 0.881, 0).
    return e / torch::where(sum > 0, sum, torch::ones_like(sum));
}

// ---------------------------------------------------------------- simple layers

class InputLayer final : public Layer {
public:
    Flow forward(const Flow &in, bool, at::Generator &) override { return in; }
};

class Dense final : public Layer {
public:
    Dense(const LayerSettings &cfg, const std::vector<std::int64_t> &in, at::Generator &gen) : activation_(cfg.activation) {
        if (in.empty()) refuse("the dense layer takes inputs of at least 2 dimensions");
        if (cfg.units < 1) refuse("a dense layer needs at least one unit");
        if (activation_ != "linear" && activation_ != "relu" && activation_ != "sigmoid" && activation_ != "tanh" &&
            activation_ != "softmax")
            refuse("unknown activation '" + activation_ + "'");
        // Only the last axis is transformed, so on (batch, steps, features) the same kernel serves
        // every step.
        const std::int64_t d = known(cfg, in.back());
        // The flag beside a value is true for the Glorot and orthogonal kernels in these layers
        // and false for biases, the embedding table and the weighted attention's vector.
        params.push_back({trainable(glorot(d, cfg.units, gen)), true});
        params.push_back({trainable(torch::zeros({cfg.units}, torch::kFloat32)), false});
        out_shape = in;
        out_shape.back() = cfg.units;
        // A step mask fits the output only when the input is (batch, steps, features); for other
        // ranks it is dropped.
        keeps_mask_ = in.size() == 2;
    }
    Flow forward(const Flow &in, bool, at::Generator &) override {
        Tensor y = linear_product(in.x, params[0].value, params[1].value);
        // "linear" matches no branch and leaves the product as it is; the constructor has already
        // refused unknown names.
        if (activation_ == "relu") y = torch::relu(y);
        else if (activation_ == "sigmoid") y = torch::sigmoid(y);
        else if (activation_ == "tanh") y = torch::tanh(y);
        else if (activation_ == "softmax") y = torch::softmax(y, -1);
        return {y, keeps_mask_ ? in.mask : Tensor(), Tensor()};
    }

private:
    std::string activation_;
    bool keeps_mask_ = false;
};

class Dropout final : public Layer {
public:
    Dropout(const LayerSettings &cfg, const std::vector<std::int64_t> &in, bool spatial) : rate_(cfg.rate), spatial_(spatial) {
        // Written as a negated range so that NaN is refused too; a rate of 1 would make
        // dropout_noise divide by 0.
        if (!(rate_ >= 0.0 && rate_ < 1.0)) refuse("the dropout rate must lie in [0, 1)");
        if (spatial) need_rank(cfg, in, 2, "3-D inputs (batch, steps, features)");
        out_shape = in;
    }
    Flow forward(const Flow &in, bool training, at::Generator &gen) override {
        if (!training || rate_ == 0.0) return {in.x, in.mask, Tensor()};
        std::vector<std::int64_t> shape(in.x.sizes().begin(), in.x.sizes().end());
        // One draw per sequence and feature, shared by all steps: inputs of (2, 5, 3) use noise of
        // (2, 1, 3), so a feature is dropped for the whole sequence.
        if (spatial_) shape[1] = 1;
        return {in.x * dropout_noise(in.x, shape, rate_, gen), in.mask, Tensor()};
    }

private:
    double rate_;
    bool spatial_;
};

class Embedding final : public Layer {
public:
    Embedding(const LayerSettings &cfg, const std::vector<std::int64_t> &in, bool ids_in, at::Generator &gen)
        : mask_zero_(cfg.mask_zero) {
        if (!ids_in) refuse("the embedding layer reads integer ids: its input must be of dtype int64");
        need_rank(cfg, in, 1, "2-D id rows (batch, steps)");
        if (cfg.input_dim < 1 || cfg.units < 1) refuse("an embedding needs a vocabulary and a width of at least 1");
        vocabulary_ = cfg.input_dim;
        params.push_back({trainable(uniform({cfg.input_dim, cfg.units}, 0.05, gen)), false});
        out_shape = {in[0], cfg.units};
    }
    Flow forward(const Flow &in, bool, at::Generator &) override {
        // min() and max() throw on an empty tensor, hence the guard. The two extremes cover every
        // id; if both are out of range, the low one is reported.
        if (in.x.numel() > 0) {
            const std::int64_t lo = in.x.min().item<std::int64_t>(), hi = in.x.max().item<std::int64_t>();
            if (lo < 0 || hi >= vocabulary_)
                refuse("the embedding's ids lie in [0, " + std::to_string(vocabulary_) + "), got " +
                       std::to_string(lo < 0 ? lo : hi));
        }
        // index_select wants a flat index: ids of (2, 3) at width 4 become 6 ids, then 6 rows of
        // 4, then (2, 3, 4). The width is given outright because -1 cannot be inferred for an
        // empty batch.
        Tensor y = params[0].value.index_select(0, in.x.reshape({-1}))
                       .reshape({in.x.size(0), in.x.size(1), params[0].value.size(1)});
        // With mask_zero, id 0 marks padding and the new mask replaces an incoming one. Id 0 still
        // has its row in the table, and that row is what masked steps carry as values.
        Tensor mask = mask_zero_ ? in.x.ne(0) : in.mask;
        return {y, mask, Tensor()};
    }

private:
    bool mask_zero_;
    std::int64_t vocabulary_ = 0;
};

class Reshape final : public Layer {
public:
    Reshape(const LayerSettings &cfg, const std::vector<std::int64_t> &in) {
        std::int64_t a = 1, b = 1;
        // Every input size must be known, so a variable number of steps is refused. Sizes are
        // compared without the batch: (4, 6) fits (3, 8), both 24.
        for (auto d : in) a *= known(cfg, d);
        for (auto d : cfg.shape) b *= d;
        if (cfg.shape.empty() || a != b)
            refuse("cannot reshape inputs of shape " + shape_text(in) + " to " + shape_text(cfg.shape));
        out_shape = cfg.shape;
    }
    Flow forward(const Flow &in, bool, at::Generator &) override {
        std::vector<std::int64_t> shape{in.x.size(0)};
        shape.insert(shape.end(), out_shape.begin(), out_shape.end());
        // The mask is dropped, as the axes after a reshape need not be steps any more.
        return {in.x.reshape(shape), Tensor(), Tensor()};
    }
};

class Activation final : public Layer {
public:
    Activation(const LayerSettings &cfg, const std::vector<std::int64_t> &in) : activation_(cfg.activation) {
        if (activation_ != "linear" && activation_ != "relu" && activation_ != "sigmoid" && activation_ != "tanh" &&
            activation_ != "softmax")
            refuse("unknown activation '" + activation_ + "'");
        if (in.empty()) refuse("the activation layer takes inputs of at least 2 dimensions");
        out_shape = in;
    }
    Flow forward(const Flow &in, bool, at::Generator &) override {
        Tensor y = in.x;
        if (activation_ == "relu") y = torch::relu(y);
        else if (activation_ == "sigmoid") y = torch::sigmoid(y);
        else if (activation_ == "tanh") y = torch::tanh(y);
        else if (activation_ == "softmax") y = torch::softmax(y, -1);
        // Works element by element, or along the last axis for softmax, so steps stay in place and
        // the mask remains valid for any rank.
        return {y, in.mask, Tensor()};
    }

private:
    std::string activation_;
};

// ---------------------------------------------------------------- LSTM

class Lstm final : public Layer {
public:
    Lstm(const LayerSettings &cfg, const std::vector<std::int64_t> &in, bool bidirectional, at::Generator &gen)
        : units_(cfg.units),
          directions_(bidirectional ? 2 : 1),
          return_sequences_(cfg.return_sequences),
          dropout_(cfg.dropout),
          recurrent_dropout_(cfg.recurrent_dropout) {
        need_rank(cfg, in, 2, "3-D inputs (batch, steps, features)");
        if (units_ < 1) refuse("an LSTM needs at least one unit");
        if (!(dropout_ >= 0.0 && dropout_ < 1.0) || !(recurrent_dropout_ >= 0.0 && recurrent_dropout_ < 1.0))
            refuse("an LSTM's dropout and recurrent dropout must lie in [0, 1)");
        const std::int64_t d = known(cfg, in[1]);
        // Each direction pushes three parameters: input kernel, recurrent kernel, bias. step_loop
        // finds them at 3 * k, so this order and count must stay in line with it. The four gates
        // are stacked along the first axis: 4 units on 8 features give (16, 8), (16, 4) and (16).
        for (int k = 0; k < directions_; ++k) {
            params.push_back({trainable(glorot(d, 4 * units_, gen)), true});
            params.push_back({trainable(orthogonal(units_, gen)), true});
            Tensor bias = torch::zeros({4 * units_}, torch::kFloat32);
            // The forget gate is the second quarter: with 3 units, entries 3 to 5 become 1. Its
            // sigmoid then starts near 0.73 instead of 0.5, so more of the cell state survives
            // early in training. The slice is a view, so the fill writes into `bias` itself.
            bias.slice(0, units_, 2 * units_).fill_(1.0);  // forget gate
            params.push_back({trainable(bias), false});
        }
        // The step count in[0] is passed on unchecked and may be unknown; only the feature width
        // has to be fixed.
        out_shape = return_sequences_ ? std::vector<std::int64_t>{in[0], directions_ * units_}
                                      : std::vector<std::int64_t>{directions_ * units_};
    }

    Flow forward(const Flow &in, bool training, at::Generator &gen) override {
        Tensor x = in.x;
        const std::int64_t b = x.size(0);
        Tensor mask = in.mask;
        // A mask that hides nothing is dropped so the layer runs as unmasked. Only the local copy
        // is cleared: the return below still hands in.mask on.
        if (mask.defined() && mask.all().item<bool>()) mask = Tensor();
        // input dropout: one mask per sequence, the same at every step (and in both directions)
        if (training && dropout_ > 0.0) x = x * dropout_noise(x, {b, 1, x.size(2)}, dropout_, gen);
        // one sequence node per direction, masked or not (faster here than LibTorch's fused LSTM); with
        // recurrent dropout in training, a state mask of its own per direction and sequence
        const bool state_dropout = training && recurrent_dropout_ > 0.0;
        std::vector<Tensor> outs, lasts;
        for (int k = 0; k < directions_; ++k) {
            Tensor h;
            // Drawn inside the loop to give each direction its own, and without a step axis, so it
            // stays the same over all steps. x only lends its dtype and device.
            Tensor rmask = state_dropout ? dropout_noise(x, {b, units_}, recurrent_dropout_, gen) : Tensor();
            outs.push_back(step_loop(x, mask, k, h, rmask, return_sequences_));
            lasts.push_back(h);
        }
        // Directions are joined along the features, so 32 units give 64. Without return_sequences
        // the entries of `outs` are undefined tensors and only `lasts` is read; the step axis is
        // then gone, and the mask with it.
        if (return_sequences_) return {directions_ == 2 ? torch::cat(outs, 2) : outs[0], in.mask, Tensor()};
        return {directions_ == 2 ? torch::cat(lasts, 1) : lasts[0], Tensor(), Tensor()};
    }

private:
    // One direction, step by step: under a (defined) mask, masked steps carry the state over
    // and output zeros.  A defined `rmask` (batch, units) scales the state that enters the
    // recurrent kernel.  Returns the step outputs when `outputs`, else an undefined tensor.
    Tensor step_loop(const Tensor &x, const Tensor &mask, int k, Tensor &h, const Tensor &rmask,
                     bool outputs) const {
        // lstm_layer takes the bias before the recurrent kernel, unlike the order of params, hence
        // the offsets 0, 2, 1.
        auto r = lstm_layer(x, params[3 * k].value, params[3 * k + 2].value, params[3 * k + 1].value, Tensor(),
                            Tensor(), SequenceMasks{rmask, mask}, k == 1, outputs);
        h = r[1];
        return outputs ? r[0] : Tensor();
    }

    std::int64_t units_;
    int directions_;
    bool return_sequences_;
    double dropout_;
    double recurrent_dropout_;
};

// ---------------------------------------------------------------- attention

class AdditiveAttention final : public Layer {
public:
    // Two dense stages score each step, a tanh layer of `units` and then a single output. No
    // parameter depends on the number of steps, so sequences of any length share them.
    AdditiveAttention(const LayerSettings &cfg, const std::vector<std::int64_t> &in, at::Generator &gen) {
        need_rank(cfg, in, 2, "3-D inputs (batch, steps, features)");
        if (cfg.units < 1) refuse("the additive attention needs at least one unit");
        const std::int64_t d = known(cfg, in[1]);
        params.push_back({trainable(glorot(d, cfg.units, gen)), true});
        params.push_back({trainable(torch::zeros({cfg.units}, torch::kFloat32)), false});
        params.push_back({trainable(glorot(cfg.units, 1, gen)), true});
        params.push_back({trainable(torch::zeros({1}, torch::kFloat32)), false});
        out_shape = {d};
    }
    Flow forward(const Flow &in, bool, at::Generator &) override {
        const Tensor &v = in.x;
        Tensor score = linear_product(torch::tanh(linear_product(v, params[0].value, params[1].value)),
                                      params[2].value, params[3].value)
                           .squeeze(-1);  // (b, T)
        // The weights of a row sum to 1 over its unmasked steps; a row with none gets zero weights
        // and so a zero context vector.
        Tensor w = masked_softmax(score, in.mask);
        Tensor context = (w.unsqueeze(-1) * v).sum(1);
        // The shape of the weights handed on depends on the mask: (batch, steps) with one, (batch,
        // steps, 1) without. Readers of the third field have to expect both.
        return {context, Tensor(), in.mask.defined() ? w : w.unsqueeze(-1)};
    }
};

class WeightedAttention final : public Layer {
public:
    WeightedAttention(const LayerSettings &cfg, const std::vector<std::int64_t> &in, at::Generator &gen) {
        need_rank(cfg, in, 2, "3-D inputs (batch, steps, features)");
        const std::int64_t d = known(cfg, in[1]);
        // The scoring vector is held as (d, 1), while linear_product takes kernels as (out, in);
        // forward therefore transposes it.
        params.push_back({trainable(uniform({d, 1}, 0.05, gen)), false});
        out_shape = {d};
    }
    Flow forward(const Flow &in, bool, at::Generator &) override {
        const Tensor &h = in.x;
        // on linear_product, as every product of the layer: a matmul goes to the BLAS, whose own
        // threads (from 4 x 65,536 multiply-adds on) a one-thread batch would wake, left to spin beside it
        Tensor logits = linear_product(torch::tanh(h), params[0].value.t(), Tensor()).squeeze(-1);  // (b, T)
        // Scores come from tanh(h), but the weights are applied to h itself, and a second tanh
        // bounds the pooled result.
        Tensor alpha = masked_softmax(logits, in.mask);
        Tensor out = torch::tanh((h * alpha.unsqueeze(-1)).sum(1));
        // The weights are (batch, steps) with or without a mask, unlike those of
        // AdditiveAttention.
        return {out, Tensor(), alpha};
    }
};

}  // namespace

std::unique_ptr<Layer> make_layer(const LayerSettings &cfg, const std::vector<std::int64_t> &in, bool ids_in,
                                  at::Generator &gen) {
    // Keeps the initial fills and the slice write on the LSTM bias out of autograd's graph;
    // trainable() still marks the parameters, since the flag can be set under this guard. It ends
    // with this call, so forward is unaffected.
    torch::NoGradGuard no_grad;
    const std::string &k = cfg.kind;
    if (k == "dense") return std::make_unique<Dense>(cfg, in, gen);
    if (k == "dropout") return std::make_unique<Dropout>(cfg, in, false);
    if (k == "spatial_dropout1d") return std::make_unique<Dropout>(cfg, in, true);
    if (k == "embedding") return std::make_unique<Embedding>(cfg, in, ids_in, gen);
    if (k == "lstm") return std::make_unique<Lstm>(cfg, in, false, gen);
    if (k == "bidirectional") return std::make_unique<Lstm>(cfg, in, true, gen);
    if (k == "reshape") return std::make_unique<Reshape>(cfg, in);
    if (k == "activation") return std::make_unique<Activation>(cfg, in);
    if (k == "additive_attention") return std::make_unique<AdditiveAttention>(cfg, in, gen);
    if (k == "weighted_attention") return std::make_unique<WeightedAttention>(cfg, in, gen);
    // InputLayer has no constructor of its own, so its out_shape is set here.
    if (k == "input") {
        auto layer = std::make_unique<InputLayer>();
        layer->out_shape = in;
        return layer;
    }
    // refuse never returns, which is why no return statement has to follow.
    refuse("unknown layer kind '" + k + "'");
}

}  // namespace zentra::nn
