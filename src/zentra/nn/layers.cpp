#include "zentra/nn/layers.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace zentra::nn {

namespace {

using torch::Tensor;

std::string shape_text(const std::vector<std::int64_t> &shape) {
    std::string s = "(batch";
    for (auto d : shape) s += d < 0 ? ", None" : ", " + std::to_string(d);
    return s + ")";
}

[[noreturn]] void refuse(const std::string &text) { throw std::invalid_argument(text); }

void need_rank(const LayerSettings &cfg, const std::vector<std::int64_t> &in, std::size_t rank, const char *what) {
    if (in.size() != rank)
        refuse("the " + cfg.kind + " layer takes " + what + ", got inputs of shape " + shape_text(in));
}

std::int64_t known(const LayerSettings &cfg, std::int64_t d) {
    if (d < 1) refuse("the " + cfg.kind + " layer needs a known feature width");
    return d;
}

// Glorot-uniform kernel of outside shape (fan_in, fan_out), held as (fan_out, fan_in).
Tensor glorot(std::int64_t fan_in, std::int64_t fan_out, at::Generator &gen) {
    const double bound = std::sqrt(6.0 / static_cast<double>(fan_in + fan_out));
    return torch::empty({fan_out, fan_in}, torch::kFloat32).uniform_(-bound, bound, gen);
}

Tensor uniform(std::vector<std::int64_t> shape, double bound, at::Generator &gen) {
    return torch::empty(shape, torch::kFloat32).uniform_(-bound, bound, gen);
}

// Orthogonal recurrent kernel of outside shape (u, 4u): the Q of a normal (4u, u) draw
// with the signs of R's diagonal, held as (4u, u).
Tensor orthogonal(std::int64_t units, at::Generator &gen) {
    Tensor a = torch::empty({4 * units, units}, torch::kFloat32).normal_(0.0, 1.0, gen);
    auto qr = torch::linalg_qr(a, "reduced");
    Tensor q = std::get<0>(qr), r = std::get<1>(qr);
    Tensor d = torch::sign(r.diagonal());
    d = torch::where(d == 0, torch::ones_like(d), d);
    return (q * d.unsqueeze(0)).contiguous();
}

Tensor trainable(Tensor t) { return t.set_requires_grad(true); }

Tensor dropout_noise(const Tensor &like, std::vector<std::int64_t> shape, double rate, at::Generator &gen) {
    const double keep = 1.0 - rate;
    return torch::empty(shape, like.options()).bernoulli_(keep, gen).div_(keep);
}

// The right factor of the small products of the LSTM step loop, held contiguous and, when LibTorch
// has oneDNN, in its layout as well: LibTorch's generic BLAS is several times slower at products
// of these sizes than oneDNN's inner-product primitive.
struct RightFactor {
    Tensor dense;   // (m, k)
    Tensor onednn;  // the same in oneDNN's layout, or undefined
    explicit RightFactor(const Tensor &t) : dense(t.contiguous()) {
        if (at::hasMKLDNN()) onednn = dense.to_mkldnn();
    }
    // a (n, k) times the transpose of the factor: (n, m)
    Tensor times(const Tensor &a) const {
        if (onednn.defined()) return at::mkldnn_linear(a.contiguous().to_mkldnn(), onednn, {}).to_dense();
        return at::mm(a, dense.t());
    }
};

// One direction of an LSTM over a whole sequence as a single autograd node: the forward pass
// runs the steps without recording them and keeps what the backward pass through time needs.
// Inputs: `xw` (batch, steps, 4u) the input projection of every step with the bias added (gate
// blocks in the order input, forget, cell, output), `w` (4u, u) the recurrent kernel as held;
// `rmask` (batch, u) scales the state that enters the recurrent kernel when defined; under a
// defined bool `mask` (batch, steps) masked steps carry the state over and output zeros.
// Returns {step outputs (batch, steps, u), or an empty tensor when `outputs` is false; final state}.
// (The two masks travel in a struct: they are constants, and an undefined one is no autograd input.)
struct SequenceMasks {
    Tensor rmask, mask;
};

struct LstmSequence : torch::autograd::Function<LstmSequence> {
    static torch::autograd::variable_list forward(torch::autograd::AutogradContext *ctx, const Tensor &xw_in,
                                                  const Tensor &w, const SequenceMasks &masks, bool reverse,
                                                  bool outputs) {
        const Tensor &rmask_in = masks.rmask, &mask_in = masks.mask;
        const std::int64_t b = xw_in.size(0), T = xw_in.size(1), u = w.size(1), u4 = 4 * u;
        Tensor xw = xw_in.transpose(0, 1).contiguous();  // (steps, batch, 4u)
        const RightFactor kernel(w);  // gates += state (b, u) times w^T (u, 4u)
        auto f32 = torch::TensorOptions().dtype(torch::kFloat32);
        Tensor acts = torch::empty({T, b, u4}, f32);  // the activated gates
        Tensor cprev = torch::empty({T, b, u}, f32), tcell = torch::empty({T, b, u}, f32);
        Tensor hin = torch::empty({T, b, u}, f32);  // the (scaled) state that entered each step
        Tensor h = torch::zeros({b, u}, f32), c = torch::zeros({b, u}, f32), cnew = torch::empty({b, u}, f32);
        Tensor out = outputs ? torch::empty({b, T, u}, f32) : torch::empty({0}, f32);
        Tensor rmask = rmask_in.defined() ? rmask_in.contiguous() : Tensor();
        Tensor mask = mask_in.defined() ? mask_in.to(torch::kBool).contiguous() : Tensor();
        const float *rm = rmask.defined() ? rmask.data_ptr<float>() : nullptr;
        const bool *mk = mask.defined() ? mask.data_ptr<bool>() : nullptr;
        float *hp = h.data_ptr<float>(), *cp = c.data_ptr<float>();
        float *op = outputs ? out.data_ptr<float>() : nullptr;
        for (std::int64_t s = 0; s < T; ++s) {
            const std::int64_t t = reverse ? T - 1 - s : s;
            float *hi = hin[t].data_ptr<float>();
            for (std::int64_t e = 0; e < b * u; ++e) hi[e] = rm ? hp[e] * rm[e] : hp[e];
            Tensor g = acts[t];
            g.copy_(xw[t]);
            if (s > 0) g.add_(kernel.times(hin[t]));  // the first step's state is zero
            g.narrow(1, 0, 2 * u).sigmoid_();
            g.narrow(1, 2 * u, u).tanh_();
            g.narrow(1, 3 * u, u).sigmoid_();
            const float *gp = g.data_ptr<float>();
            float *cv = cprev[t].data_ptr<float>(), *np = cnew.data_ptr<float>();
            for (std::int64_t r = 0; r < b; ++r) {
                const float *gr = gp + r * u4;
                for (std::int64_t j = 0; j < u; ++j) {
                    const std::int64_t e = r * u + j;
                    cv[e] = cp[e];
                    np[e] = gr[u + j] * cp[e] + gr[j] * gr[2 * u + j];
                }
            }
            Tensor tc_t = tcell[t];
            at::tanh_out(tc_t, cnew);
            const float *tv = tc_t.data_ptr<float>();
            for (std::int64_t r = 0; r < b; ++r) {
                const float *gr = gp + r * u4;
                const bool on = !mk || mk[r * T + t];
                for (std::int64_t j = 0; j < u; ++j) {
                    const std::int64_t e = r * u + j;
                    const float hn = gr[3 * u + j] * tv[e];
                    if (on) {
                        hp[e] = hn;
                        cp[e] = np[e];
                    }
                    if (op) op[(r * T + t) * u + j] = on ? hn : 0.0f;
                }
            }
        }
        ctx->save_for_backward({w});
        ctx->saved_data["acts"] = acts;
        ctx->saved_data["cprev"] = cprev;
        ctx->saved_data["tcell"] = tcell;
        ctx->saved_data["hin"] = hin;
        if (rmask.defined()) ctx->saved_data["rmask"] = rmask;
        if (mask.defined()) ctx->saved_data["mask"] = mask;
        ctx->saved_data["reverse"] = reverse;
        return {out, h};
    }

    static torch::autograd::variable_list backward(torch::autograd::AutogradContext *ctx,
                                                   torch::autograd::variable_list grads) {
        Tensor w = ctx->get_saved_variables()[0];
        Tensor acts = ctx->saved_data["acts"].toTensor(), cprev = ctx->saved_data["cprev"].toTensor();
        Tensor tcell = ctx->saved_data["tcell"].toTensor(), hin = ctx->saved_data["hin"].toTensor();
        auto opt = [&](const char *k) {
            auto v = ctx->saved_data.find(k);
            return v == ctx->saved_data.end() ? Tensor() : v->second.toTensor();
        };
        Tensor rmask = opt("rmask"), mask = opt("mask");
        const bool reverse = ctx->saved_data["reverse"].toBool();
        const std::int64_t T = acts.size(0), b = acts.size(1), u = w.size(1), u4 = 4 * u;
        Tensor gout = grads[0].defined() && grads[0].numel() > 0 ? grads[0].contiguous() : Tensor();
        Tensor dh = grads[1].defined() ? grads[1].clone().contiguous() : torch::zeros({b, u}, torch::kFloat32);
        Tensor dc = torch::zeros({b, u}, torch::kFloat32), dhin;
        Tensor dz = torch::empty({T, b, u4}, torch::kFloat32);
        const float *rm = rmask.defined() ? rmask.data_ptr<float>() : nullptr;
        const bool *mk = mask.defined() ? mask.data_ptr<bool>() : nullptr;
        const float *go = gout.defined() ? gout.data_ptr<float>() : nullptr;
        float *dhp = dh.data_ptr<float>(), *dcp = dc.data_ptr<float>();
        const RightFactor kernel_t(w.t());  // state gradient = gate gradient (b, 4u) times w (4u, u)
        for (std::int64_t s = T - 1; s >= 0; --s) {
            const std::int64_t t = reverse ? T - 1 - s : s;
            const float *ap = acts[t].data_ptr<float>(), *cv = cprev[t].data_ptr<float>(),
                        *tv = tcell[t].data_ptr<float>();
            float *zp = dz[t].data_ptr<float>();
            for (std::int64_t r = 0; r < b; ++r) {
                const float m = !mk || mk[r * T + t] ? 1.0f : 0.0f;
                const float *ar = ap + r * u4;
                float *zr = zp + r * u4;
                for (std::int64_t j = 0; j < u; ++j) {
                    const std::int64_t e = r * u + j;
                    const float ig = ar[j], fg = ar[u + j], cg = ar[2 * u + j], og = ar[3 * u + j];
                    const float tc = tv[e];
                    const float dhn = m * (dhp[e] + (go ? go[(r * T + t) * u + j] : 0.0f));
                    const float dcn = m * dcp[e] + dhn * og * (1.0f - tc * tc);
                    zr[j] = dcn * cg * ig * (1.0f - ig);
                    zr[u + j] = dcn * cv[e] * fg * (1.0f - fg);
                    zr[2 * u + j] = dcn * ig * (1.0f - cg * cg);
                    zr[3 * u + j] = dhn * tc * og * (1.0f - og);
                    dcp[e] = dcn * fg + (1.0f - m) * dcp[e];
                    dhp[e] = (1.0f - m) * dhp[e];  // what carries over; the kernel's part is added below
                }
            }
            if (s == 0) break;  // the initial state is a constant
            dhin = kernel_t.times(dz[t]);
            const float *dip = dhin.data_ptr<float>();
            for (std::int64_t e = 0; e < b * u; ++e) dhp[e] += rm ? dip[e] * rm[e] : dip[e];
        }
        Tensor dw = RightFactor(hin.view({T * b, u}).t()).times(dz.view({T * b, u4}).t());
        return {dz.transpose(0, 1).contiguous(), dw, Tensor(), Tensor(), Tensor()};
    }
};

// Softmax over the steps of (batch, steps) scores; masked steps weigh exactly 0 and a row
// without any step that takes part gets zero weights.  Each row's maximum over its steps
// that take part is subtracted first.
Tensor masked_softmax(const Tensor &scores, const Tensor &mask) {
    const float inf = std::numeric_limits<float>::infinity();
    if (!mask.defined()) {
        Tensor top = std::get<0>(scores.max(1, true)).detach();
        Tensor e = torch::exp(scores - top);
        return e / e.sum(1, true);
    }
    Tensor top = std::get<0>(scores.masked_fill(mask.logical_not(), -inf).max(1, true)).detach();
    top = torch::where(torch::isfinite(top), top, torch::zeros_like(top));
    Tensor e = torch::exp(torch::where(mask, scores - top, torch::full_like(scores, -inf)));
    Tensor sum = e.sum(1, true);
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
        const std::int64_t d = known(cfg, in.back());
        params.push_back({trainable(glorot(d, cfg.units, gen)), true});
        params.push_back({trainable(torch::zeros({cfg.units}, torch::kFloat32)), false});
        out_shape = in;
        out_shape.back() = cfg.units;
        keeps_mask_ = in.size() == 2;
    }
    Flow forward(const Flow &in, bool, at::Generator &) override {
        Tensor y = at::linear(in.x, params[0].value, params[1].value);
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
        if (!(rate_ >= 0.0 && rate_ < 1.0)) refuse("the dropout rate must lie in [0, 1)");
        if (spatial) need_rank(cfg, in, 2, "3-D inputs (batch, steps, features)");
        out_shape = in;
    }
    Flow forward(const Flow &in, bool training, at::Generator &gen) override {
        if (!training || rate_ == 0.0) return {in.x, in.mask, Tensor()};
        std::vector<std::int64_t> shape(in.x.sizes().begin(), in.x.sizes().end());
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
        if (in.x.numel() > 0) {
            const std::int64_t lo = in.x.min().item<std::int64_t>(), hi = in.x.max().item<std::int64_t>();
            if (lo < 0 || hi >= vocabulary_)
                refuse("the embedding's ids lie in [0, " + std::to_string(vocabulary_) + "), got " +
                       std::to_string(lo < 0 ? lo : hi));
        }
        Tensor y = params[0].value.index_select(0, in.x.reshape({-1}))
                       .reshape({in.x.size(0), in.x.size(1), params[0].value.size(1)});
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
        for (auto d : in) a *= known(cfg, d);
        for (auto d : cfg.shape) b *= d;
        if (cfg.shape.empty() || a != b)
            refuse("cannot reshape inputs of shape " + shape_text(in) + " to " + shape_text(cfg.shape));
        out_shape = cfg.shape;
    }
    Flow forward(const Flow &in, bool, at::Generator &) override {
        std::vector<std::int64_t> shape{in.x.size(0)};
        shape.insert(shape.end(), out_shape.begin(), out_shape.end());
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
        for (int k = 0; k < directions_; ++k) {
            params.push_back({trainable(glorot(d, 4 * units_, gen)), true});
            params.push_back({trainable(orthogonal(units_, gen)), true});
            Tensor bias = torch::zeros({4 * units_}, torch::kFloat32);
            bias.slice(0, units_, 2 * units_).fill_(1.0);  // forget gate
            params.push_back({trainable(bias), false});
        }
        out_shape = return_sequences_ ? std::vector<std::int64_t>{in[0], directions_ * units_}
                                      : std::vector<std::int64_t>{directions_ * units_};
    }

    Flow forward(const Flow &in, bool training, at::Generator &gen) override {
        Tensor x = in.x;
        const std::int64_t b = x.size(0), T = x.size(1);
        Tensor mask = in.mask;
        if (mask.defined() && mask.all().item<bool>()) mask = Tensor();
        // input dropout: one mask per sequence, the same at every step (and in both directions)
        if (training && dropout_ > 0.0) x = x * dropout_noise(x, {b, 1, x.size(2)}, dropout_, gen);
        const bool steps = training && recurrent_dropout_ > 0.0;
        Tensor out, last;
        if (steps) {
            // a mask of its own per direction (and per sequence for the state): the step loop
            std::vector<Tensor> outs, lasts;
            for (int k = 0; k < directions_; ++k) {
                Tensor h;
                Tensor rmask = dropout_noise(x, {b, units_}, recurrent_dropout_, gen);
                outs.push_back(step_loop(x, mask, k, h, rmask, return_sequences_));
                lasts.push_back(h);
            }
            if (return_sequences_) return {directions_ == 2 ? torch::cat(outs, 2) : outs[0], in.mask, Tensor()};
            return {directions_ == 2 ? torch::cat(lasts, 1) : lasts[0], Tensor(), Tensor()};
        }
        if (!mask.defined()) {
            // the sequence node beats LibTorch's fused LSTM here (its products run on oneDNN)
            std::vector<Tensor> outs, lasts;
            for (int k = 0; k < directions_; ++k) {
                Tensor h;
                outs.push_back(step_loop(x, Tensor(), k, h, Tensor(), return_sequences_));
                lasts.push_back(h);
            }
            if (return_sequences_) out = directions_ == 2 ? torch::cat(outs, 2) : outs[0];
            last = directions_ == 2 ? torch::cat(lasts, 1) : lasts[0];
        } else {
            Tensor lengths = mask.sum(1);
            const bool prefix = torch::arange(T).unsqueeze(0).lt(lengths.unsqueeze(1)).eq(mask).all().item<bool>();
            if (prefix && lengths.min().item<std::int64_t>() >= 1) {
                namespace rnn = torch::nn::utils::rnn;
                rnn::PackedSequence packed = rnn::pack_padded_sequence(x, lengths, true, false);
                auto r = at::lstm(packed.data(), packed.batch_sizes(), hidden(b), weights(), true, 1, 0.0, training,
                                  directions_ == 2);
                rnn::PackedSequence result(std::get<0>(r), packed.batch_sizes(), packed.sorted_indices(),
                                           packed.unsorted_indices());
                out = std::get<0>(rnn::pad_packed_sequence(result, true, 0.0, T));
                last = finals(std::get<1>(r).index_select(1, packed.unsorted_indices()));
            } else {
                std::vector<Tensor> outs, lasts;
                for (int k = 0; k < directions_; ++k) {
                    Tensor h;
                    outs.push_back(step_loop(x, mask, k, h, Tensor(), true));
                    lasts.push_back(h);
                }
                out = directions_ == 2 ? torch::cat(outs, 2) : outs[0];
                last = directions_ == 2 ? torch::cat(lasts, 1) : lasts[0];
            }
        }
        if (return_sequences_) return {out, in.mask, Tensor()};
        return {last, Tensor(), Tensor()};
    }

private:
    std::vector<Tensor> hidden(std::int64_t b) const {
        Tensor z = torch::zeros({directions_, b, units_}, torch::kFloat32);
        return {z, z};
    }
    std::vector<Tensor> weights() const {
        std::vector<Tensor> w;
        Tensor zero = torch::zeros({4 * units_}, torch::kFloat32);
        for (int k = 0; k < directions_; ++k) {
            w.push_back(params[3 * k].value);
            w.push_back(params[3 * k + 1].value);
            w.push_back(params[3 * k + 2].value);
            w.push_back(zero);
        }
        return w;
    }
    // (directions, batch, units) final states as (batch, directions * units)
    Tensor finals(const Tensor &h) const {
        return directions_ == 2 ? torch::cat({h[0], h[1]}, 1) : h[0];
    }
    // One direction, step by step: under a (defined) mask, masked steps carry the state over
    // and output zeros.  A defined `rmask` (batch, units) scales the state that enters the
    // recurrent kernel.  Returns the step outputs when `outputs`, else an undefined tensor.
    Tensor step_loop(const Tensor &x, const Tensor &mask, int k, Tensor &h, const Tensor &rmask,
                     bool outputs) const {
        Tensor xw = at::linear(x, params[3 * k].value, params[3 * k + 2].value);
        auto r = LstmSequence::apply(xw, params[3 * k + 1].value, SequenceMasks{rmask, mask}, k == 1, outputs);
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
        Tensor score = at::linear(torch::tanh(at::linear(v, params[0].value, params[1].value)), params[2].value,
                                  params[3].value)
                           .squeeze(-1);  // (b, T)
        Tensor w = masked_softmax(score, in.mask);
        Tensor context = (w.unsqueeze(-1) * v).sum(1);
        return {context, Tensor(), in.mask.defined() ? w : w.unsqueeze(-1)};
    }
};

class WeightedAttention final : public Layer {
public:
    WeightedAttention(const LayerSettings &cfg, const std::vector<std::int64_t> &in, at::Generator &gen) {
        need_rank(cfg, in, 2, "3-D inputs (batch, steps, features)");
        const std::int64_t d = known(cfg, in[1]);
        params.push_back({trainable(uniform({d, 1}, 0.05, gen)), false});
        out_shape = {d};
    }
    Flow forward(const Flow &in, bool, at::Generator &) override {
        const Tensor &h = in.x;
        Tensor logits = torch::tanh(h).matmul(params[0].value).squeeze(-1);  // (b, T)
        Tensor alpha = masked_softmax(logits, in.mask);
        Tensor out = torch::tanh((h * alpha.unsqueeze(-1)).sum(1));
        return {out, Tensor(), alpha};
    }
};

}  // namespace

std::unique_ptr<Layer> make_layer(const LayerSettings &cfg, const std::vector<std::int64_t> &in, bool ids_in,
                                  at::Generator &gen) {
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
    if (k == "input") {
        auto layer = std::make_unique<InputLayer>();
        layer->out_shape = in;
        return layer;
    }
    refuse("unknown layer kind '" + k + "'");
}

}  // namespace zentra::nn
