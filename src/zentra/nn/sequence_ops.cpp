#include "zentra/nn/sequence_ops.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace zentra::nn {

namespace {

using torch::Tensor;
using torch::autograd::AutogradContext;
using torch::autograd::variable_list;

constexpr std::int64_t kFewOutputs = 8;

bool has_onednn() {
    static const bool has = at::hasMKLDNN();
    return has;
}

// The OpenMP thread count of the calling thread, which LibTorch's parallel loops and oneDNN's
// primitives follow; reached at run time in the OpenMP runtime LibTorch loads (none: no change).
struct OpenMp {
    void (*set)(int) = nullptr;
    int (*get)() = nullptr;
};

const OpenMp &openmp() {
    static const OpenMp api = [] {
        OpenMp a;
        a.set = reinterpret_cast<void (*)(int)>(dlsym(RTLD_DEFAULT, "omp_set_num_threads"));
        a.get = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "omp_get_max_threads"));
        if (!a.set || !a.get) a = OpenMp{};
        return a;
    }();
    return api;
}

// Multiply-adds a thread is given at the least: a smaller share costs more in starting and joining
// the threads than it saves (and far more on a machine whose processors are all busy).
constexpr double kMacsPerThread = 4.0 * 1024 * 1024;

// For its scope, one thread when products of `macs` multiply-adds keep no more than one busy, else
// the current count.  Nothing in between: a team smaller than the one before ends the OpenMP
// threads beyond it (they start anew with the next larger team, and in this LibTorch each new
// thread rebuilds its second thread pool on its first operation), while a team of one keeps them.
class ThreadsFor {
public:
    explicit ThreadsFor(double macs) {
        const OpenMp &omp = openmp();
        if (!omp.set) return;
        before_ = omp.get();
        if (before_ > 1 && macs < 2 * kMacsPerThread) omp.set(1);
        else before_ = 0;
    }
    ~ThreadsFor() {
        if (before_ > 0) openmp().set(before_);
    }
    ThreadsFor(const ThreadsFor &) = delete;
    ThreadsFor &operator=(const ThreadsFor &) = delete;

private:
    int before_ = 0;
};

}  // namespace

void set_intra_op_threads(int n) {
    if (n < 1) n = 1;
    const OpenMp &omp = openmp();
    if (!omp.set) {
        if (at::get_num_threads() != n) at::set_num_threads(n);
        return;
    }
    if (omp.get() != n) omp.set(n);
}

namespace {

double macs(std::int64_t n, std::int64_t k, std::int64_t m) {
    return static_cast<double>(n) * static_cast<double>(k) * static_cast<double>(m);
}

// a (n, k) times b^T, b (m, k) dense: (n, m)
Tensor product_t(const Tensor &a, const Tensor &b, const Tensor &bias) {
    const ThreadsFor threads(macs(a.size(0), a.size(1), b.size(0)));
    if (!has_onednn() || a.size(0) == 0) return bias.defined() ? at::linear(a, b, bias) : at::mm(a, b.t());
    const Tensor x = a.contiguous().to_mkldnn();
    const Tensor w = b.contiguous();
    return (bias.defined() ? at::mkldnn_linear(x, w, bias.contiguous()) : at::mkldnn_linear(x, w, {})).to_dense();
}

struct Linear : torch::autograd::Function<Linear> {
    // `bias` is an empty placeholder when `has_bias` is false
    static variable_list forward(AutogradContext *ctx, const Tensor &x, const Tensor &weight, const Tensor &bias,
                                 bool has_bias) {
        const std::int64_t in = weight.size(1), out = weight.size(0);
        const Tensor x2 = x.reshape({-1, in});
        Tensor y = product_t(x2, weight, has_bias ? bias : Tensor());
        std::vector<std::int64_t> shape(x.sizes().begin(), x.sizes().end());
        shape.back() = out;
        ctx->save_for_backward({x2, weight});
        ctx->saved_data["has_bias"] = has_bias;
        ctx->saved_data["shape"] = x.sizes().vec();
        return {y.view(shape)};
    }

    static variable_list backward(AutogradContext *ctx, variable_list grads) {
        const auto saved = ctx->get_saved_variables();
        const Tensor &x2 = saved[0], &weight = saved[1];
        const std::int64_t out = weight.size(0);
        const Tensor dy = grads[0].reshape({-1, out}).contiguous();
        Tensor dx, dw, db;
        if (ctx->needs_input_grad(0))  // (n, out) times (out, in)
            dx = product_t(dy, weight.t(), Tensor()).view(ctx->saved_data["shape"].toIntVector());
        if (ctx->needs_input_grad(1)) dw = product_t(dy.t(), x2.t(), Tensor());  // (out, n) times (n, in)
        if (ctx->saved_data["has_bias"].toBool() && ctx->needs_input_grad(2)) db = dy.sum(0);
        return {dx, dw, db, Tensor()};
    }
};

struct LstmSequence : torch::autograd::Function<LstmSequence> {
    // `h0`, `c0` are empty placeholders when `given` is false (a zero initial state)
    static variable_list forward(AutogradContext *ctx, const Tensor &xw_in, const Tensor &w, const Tensor &h0,
                                 const Tensor &c0, const SequenceMasks &masks, bool given, bool reverse,
                                 bool outputs) {
        const Tensor &rmask_in = masks.rmask, &mask_in = masks.mask;
        const std::int64_t b = xw_in.size(0), T = xw_in.size(1), u = w.size(1), u4 = 4 * u;
        Tensor xw = xw_in.transpose(0, 1).contiguous();  // (steps, batch, 4u)
        const RightFactor kernel(w);                     // gates += state (b, u) times w^T (u, 4u)
        auto f32 = torch::TensorOptions().dtype(torch::kFloat32);
        Tensor acts = torch::empty({T, b, u4}, f32);  // the activated gates
        Tensor cprev = torch::empty({T, b, u}, f32), tcell = torch::empty({T, b, u}, f32);
        Tensor hin = torch::empty({T, b, u}, f32);  // the (scaled) state that entered each step
        Tensor h = given ? h0.to(torch::kFloat32).contiguous().clone() : torch::zeros({b, u}, f32);
        Tensor c = given ? c0.to(torch::kFloat32).contiguous().clone() : torch::zeros({b, u}, f32);
        Tensor cnew = torch::empty({b, u}, f32);
        Tensor out = outputs ? torch::empty({b, T, u}, f32) : torch::empty({0}, f32);
        Tensor rmask = rmask_in.defined() ? rmask_in.contiguous() : Tensor();
        Tensor mask = mask_in.defined() ? mask_in.to(torch::kBool).contiguous() : Tensor();
        const float *rm = rmask.defined() ? rmask.data_ptr<float>() : nullptr;
        const bool *mk = mask.defined() ? mask.data_ptr<bool>() : nullptr;
        float *hp = h.data_ptr<float>(), *cp = c.data_ptr<float>();
        float *op = outputs ? out.data_ptr<float>() : nullptr;
        const ThreadsFor threads(macs(b, u, u4));  // the steps' products
        for (std::int64_t s = 0; s < T; ++s) {
            const std::int64_t t = reverse ? T - 1 - s : s;
            float *hi = hin[t].data_ptr<float>();
            for (std::int64_t e = 0; e < b * u; ++e) hi[e] = rm ? hp[e] * rm[e] : hp[e];
            Tensor g = acts[t];
            g.copy_(xw[t]);
            if (s > 0 || given) g.add_(kernel.times(hin[t]));  // a zero initial state adds nothing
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
        ctx->saved_data["given"] = given;
        return {out, h, c};
    }

    static variable_list backward(AutogradContext *ctx, variable_list grads) {
        Tensor w = ctx->get_saved_variables()[0];
        Tensor acts = ctx->saved_data["acts"].toTensor(), cprev = ctx->saved_data["cprev"].toTensor();
        Tensor tcell = ctx->saved_data["tcell"].toTensor(), hin = ctx->saved_data["hin"].toTensor();
        auto opt = [&](const char *k) {
            auto v = ctx->saved_data.find(k);
            return v == ctx->saved_data.end() ? Tensor() : v->second.toTensor();
        };
        Tensor rmask = opt("rmask"), mask = opt("mask");
        const bool reverse = ctx->saved_data["reverse"].toBool(), given = ctx->saved_data["given"].toBool();
        const std::int64_t T = acts.size(0), b = acts.size(1), u = w.size(1), u4 = 4 * u;
        Tensor gout = grads[0].defined() && grads[0].numel() > 0 ? grads[0].contiguous() : Tensor();
        Tensor dh = grads[1].defined() ? grads[1].clone().contiguous() : torch::zeros({b, u}, torch::kFloat32);
        Tensor dc = grads[2].defined() ? grads[2].clone().contiguous() : torch::zeros({b, u}, torch::kFloat32);
        Tensor dhin;
        Tensor dz = torch::empty({T, b, u4}, torch::kFloat32);
        const float *rm = rmask.defined() ? rmask.data_ptr<float>() : nullptr;
        const bool *mk = mask.defined() ? mask.data_ptr<bool>() : nullptr;
        const float *go = gout.defined() ? gout.data_ptr<float>() : nullptr;
        float *dhp = dh.data_ptr<float>(), *dcp = dc.data_ptr<float>();
        const RightFactor kernel_t(w.t());  // state gradient = gate gradient (b, 4u) times w (4u, u)
        std::optional<ThreadsFor> threads(std::in_place, macs(b, u4, u));  // the steps' products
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
            if (s == 0 && !given) break;  // a zero initial state is a constant
            dhin = kernel_t.times(dz[t]);
            const float *dip = dhin.data_ptr<float>();
            for (std::int64_t e = 0; e < b * u; ++e) dhp[e] += rm ? dip[e] * rm[e] : dip[e];
        }
        threads.reset();
        Tensor dw;
        {
            const ThreadsFor product(macs(u4, T * b, u));
            dw = RightFactor(hin.view({T * b, u}).t()).times(dz.view({T * b, u4}).t());
        }
        return {dz.transpose(0, 1).contiguous(), dw, given ? dh : Tensor(), given ? dc : Tensor(),
                Tensor(), Tensor(), Tensor(), Tensor()};
    }
};

}  // namespace

RightFactor::RightFactor(const Tensor &t) : dense(t.contiguous()) {
    if (has_onednn()) onednn = dense.to_mkldnn();
}

Tensor RightFactor::times(const Tensor &a) const {
    if (onednn.defined() && a.size(0) > 0)
        return at::mkldnn_linear(a.contiguous().to_mkldnn(), onednn, {}).to_dense();
    return at::mm(a, dense.t());
}

Tensor linear_product(const Tensor &x, const Tensor &weight, const Tensor &bias) {
    // a product onto a few outputs is as quick on the generic BLAS as oneDNN's primitive is to set up
    if (!has_onednn() || weight.size(0) < kFewOutputs) return at::linear(x, weight, bias);
    const bool has_bias = bias.defined();
    return Linear::apply(x, weight, has_bias ? bias : torch::empty({0}, weight.options()), has_bias)[0];
}

variable_list lstm_sequence(const Tensor &xw, const Tensor &w, const Tensor &h0, const Tensor &c0,
                            const SequenceMasks &masks, bool reverse, bool outputs) {
    const bool given = h0.defined();
    TORCH_CHECK(given == c0.defined(), "an LSTM's initial state needs both h and c");
    const Tensor none = torch::empty({0}, torch::kFloat32);
    return LstmSequence::apply(xw, w, given ? h0 : none, given ? c0 : none, masks, given, reverse, outputs);
}

}  // namespace zentra::nn
