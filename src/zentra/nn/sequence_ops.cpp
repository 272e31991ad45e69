#include "zentra/nn/sequence_ops.hpp"

#include <ATen/Parallel.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "zentra/nn/recurrent_kernels.hpp"
#include "zentra/parallel/blas_threads.hpp"

namespace zentra::nn {

namespace {

using torch::Tensor;
using torch::autograd::AutogradContext;
using torch::autograd::variable_list;

// The OpenMP thread count of the calling thread, which LibTorch's parallel loops follow; reached at run time in the OpenMP runtime LibTorch loads (none: no change).
struct OpenMp {
    void (*set)(int) = nullptr;
    int (*get)() = nullptr;
};

// The OpenMP count of the calling thread, after LibTorch's first look at it: LibTorch sets it
// to its own default (every processor) the first time one of its operations asks on a thread, so
// a count set before that would last until the thread's first parallel loop only.
const OpenMp &openmp_on_this_thread() {
    static const OpenMp api = [] {
        OpenMp a;
        a.set = reinterpret_cast<void (*)(int)>(dlsym(RTLD_DEFAULT, "omp_set_num_threads"));
        a.get = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "omp_get_max_threads"));
        if (!a.set || !a.get) a = OpenMp{};
        return a;
    }();
    thread_local const bool looked = (static_cast<void>(at::get_num_threads()), true);
    static_cast<void>(looked);
    return api;
}

// Multiply-adds a thread is given at the least: a smaller share costs more in starting and joining
// the threads than it saves (and far more on a machine whose processors are all busy).
constexpr double kMacsPerThread = 64.0 * 1024 * 1024;

}  // namespace

ThreadsFor::ThreadsFor(double macs) {
    if (macs < 2 * kMacsPerThread) blas_.emplace(0.0);
    const OpenMp &omp = openmp_on_this_thread();
    if (!omp.set) return;
    before_ = omp.get();
    if (before_ > 1 && macs < 2 * kMacsPerThread) omp.set(1);
    else before_ = 0;
}

ThreadsFor::~ThreadsFor() {
    if (before_ > 0) openmp_on_this_thread().set(before_);
}

void set_intra_op_threads(int n) {
    if (n < 1) n = 1;
    const OpenMp &omp = openmp_on_this_thread();
    if (!omp.set) {
        if (at::get_num_threads() != n) at::set_num_threads(n);
        return;
    }
    if (omp.get() != n) omp.set(n);
}

int intra_op_threads() {
    const OpenMp &omp = openmp_on_this_thread();
    return omp.get ? omp.get() : at::get_num_threads();
}

IntraOpThreads::IntraOpThreads(int n) : before_(intra_op_threads()) { set_intra_op_threads(n); }

IntraOpThreads::~IntraOpThreads() { set_intra_op_threads(before_); }

namespace {

double macs(std::int64_t n, std::int64_t k, std::int64_t m) {
    return static_cast<double>(n) * static_cast<double>(k) * static_cast<double>(m);
}

float *fp(const Tensor &t) { return t.data_ptr<float>(); }

// A 2-D float tensor as an operand of kernels::gemm: its data held row-major, or transposed
// row-major (`t`), with its row stride; a copy when its strides are neither.
struct Operand {
    const float *p;
    std::int64_t ld;
    bool t;
    Tensor hold;
};

Operand operand(const Tensor &a) {
    const std::int64_t r = a.size(0), c = a.size(1);
    if (a.stride(1) == 1 && a.stride(0) >= std::max<std::int64_t>(1, c)) return {fp(a), a.stride(0), false, a};
    if (a.stride(0) == 1 && a.stride(1) >= std::max<std::int64_t>(1, r)) return {fp(a), a.stride(1), true, a};
    Tensor d = a.contiguous();
    return {fp(d), std::max<std::int64_t>(1, c), false, d};
}

// C (m, n) row-major (row stride ldc) = alpha a b + beta C for the 2-D tensors a (m, k), b (k, n).
void product(const Tensor &a, const Tensor &b, float beta, float *c, std::int64_t ldc, float alpha = 1.0f) {
    const Operand A = operand(a), B = operand(b);
    kernels::gemm(A.t, B.t, a.size(0), b.size(1), a.size(1), alpha, A.p, A.ld, B.p, B.ld, beta, c, ldc);
}

Tensor product(const Tensor &a, const Tensor &b) {
    Tensor c = torch::empty({a.size(0), b.size(1)}, torch::kFloat32);
    product(a, b, 0.0f, fp(c), std::max<std::int64_t>(1, b.size(1)));
    return c;
}

// x (n, in) times weight^T (weight (out, in)) plus bias (out) when defined.
Tensor linear_forward(const Tensor &x2, const Tensor &weight, const Tensor &bias) {
    const std::int64_t n = x2.size(0), out = weight.size(0);
    const ThreadsFor threads(macs(n, x2.size(1), out));
    Tensor y = torch::empty({n, out}, torch::kFloat32);
    if (bias.defined()) y.copy_(bias.reshape({1, out}).expand({n, out}));
    product(x2, weight.t(), bias.defined() ? 1.0f : 0.0f, fp(y), std::max<std::int64_t>(1, out));
    return y;
}

struct Linear : torch::autograd::Function<Linear> {
    // `bias` is an empty placeholder when `has_bias` is false
    static variable_list forward(AutogradContext *ctx, const Tensor &x, const Tensor &weight, const Tensor &bias,
                                 bool has_bias) {
        const std::int64_t in = weight.size(1), out = weight.size(0);
        const Tensor x2 = x.reshape({-1, in});
        Tensor y = linear_forward(x2, weight, has_bias ? bias : Tensor());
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
        const ThreadsFor threads(macs(dy.size(0), weight.size(1), out));
        Tensor dx, dw, db;
        if (ctx->needs_input_grad(0))  // (n, out) times (out, in)
            dx = product(dy, weight).view(ctx->saved_data["shape"].toIntVector());
        if (ctx->needs_input_grad(1)) dw = product(dy.t(), x2);  // (out, n) times (n, in)
        if (ctx->saved_data["has_bias"].toBool() && ctx->needs_input_grad(2)) db = dy.sum(0);
        return {dx, dw, db, Tensor()};
    }
};

// Runs `f(begin, end)` over the rows [0, rows), split among the OpenMP team when the rows hold
// enough values (`per_row` each) to keep several threads busy.
template <class F>
void over_rows(std::int64_t rows, std::int64_t per_row, const F &f) {
    constexpr std::int64_t kValuesPerTask = 262144;
    const std::int64_t grain = std::max<std::int64_t>(1, kValuesPerTask / std::max<std::int64_t>(1, per_row));
    if (rows <= grain) {
        f(std::int64_t{0}, rows);
        return;
    }
    at::parallel_for(0, rows, grain, f);
}

// What the backward pass of an LSTM run reads: the activated gates (batch, steps, 4u), the cell
// before each step and the tanh of the cell after it, the (scaled) state that entered each step's
// recurrent product (batch, steps, u each).
struct LstmSaved {
    Tensor acts, cprev, tcell, hin;
};

// The inputs of an LSTM run.  Without `project`, `x` is the input projection of every step with
// the bias added (batch, steps, 4u); with it, `x` (batch, steps, in) is projected by `w_ih` (4u,
// in) and `bias` (4u).
struct LstmArgs {
    Tensor x, w_ih, bias, w_hh, h0, c0, rmask, mask;
    bool given = false, project = false, reverse = false, outputs = false;
};

// The forward pass: {step outputs (or an empty tensor), final h, final c}; fills `saved` when given.
std::vector<Tensor> lstm_forward(const LstmArgs &a, LstmSaved *saved) {
    const Tensor X = a.x.contiguous();
    const std::int64_t b = X.size(0), T = X.size(1), u = a.w_hh.size(1), G = 4 * u;
    const std::int64_t d = a.project ? a.w_ih.size(1) : G;
    const Tensor Wh = a.w_hh.contiguous();
    const Tensor Wi = a.project ? a.w_ih.contiguous() : Tensor();
    const Tensor B = a.project ? a.bias.contiguous() : Tensor();
    const bool keep = saved != nullptr;
    // the projection of all steps at once when it is kept or small, else step by step
    const bool whole = keep || b * T * G <= (std::int64_t{1} << 21);
    const std::int64_t ldg = whole ? T * G : G;
    Tensor acts = kernels::scratch(whole ? b * T * G : b * G);
    float *ap = fp(acts);
    const float *xp = fp(X);
    if (whole) {
        if (a.project) {
            const ThreadsFor threads(macs(b * T, d, G));
            kernels::gemm(false, true, b * T, G, d, 1.0f, xp, d, fp(Wi), d, 0.0f, ap, G);
        } else if (b * T > 0) {
            std::memcpy(ap, xp, static_cast<std::size_t>(b * T * G) * sizeof(float));
        }
    }
    // the steps' products, and the copies around them, on no more threads than those products keep busy
    const ThreadsFor threads(macs(b, u, G));
    Tensor hin = keep ? kernels::scratch(b * T * u) : Tensor();
    Tensor cprev = keep ? kernels::scratch(b * T * u) : Tensor();
    Tensor tcell = keep ? kernels::scratch(b * T * u) : Tensor();
    auto f32 = torch::TensorOptions().dtype(torch::kFloat32);
    Tensor h = a.given ? a.h0.to(torch::kFloat32).contiguous().clone() : torch::zeros({b, u}, f32);
    Tensor c = a.given ? a.c0.to(torch::kFloat32).contiguous().clone() : torch::zeros({b, u}, f32);
    Tensor out = a.outputs ? torch::empty({b, T, u}, f32) : torch::empty({0}, f32);
    const Tensor rmask = a.rmask.defined() ? a.rmask.to(torch::kFloat32).contiguous() : Tensor();
    const Tensor mask = a.mask.defined() ? a.mask.to(torch::kBool).contiguous() : Tensor();
    Tensor scaled = rmask.defined() && !keep ? kernels::scratch(b * u) : Tensor();
    const float *rm = rmask.defined() ? fp(rmask) : nullptr;
    const bool *mk = mask.defined() ? mask.data_ptr<bool>() : nullptr;
    float *hp = fp(h), *cp = fp(c);
    float *op = a.outputs ? fp(out) : nullptr;
    float *hinp = keep ? fp(hin) : nullptr, *cpp = keep ? fp(cprev) : nullptr, *tcp = keep ? fp(tcell) : nullptr;
    const float *bp = a.project ? fp(B) : nullptr;
    for (std::int64_t s = 0; s < T; ++s) {
        const std::int64_t t = a.reverse ? T - 1 - s : s;
        float *g = whole ? ap + t * G : ap;
        if (!whole) {
            if (a.project)
                kernels::gemm(false, true, b, G, d, 1.0f, xp + t * d, T * d, fp(Wi), d, 0.0f, g, G);
            else
                for (std::int64_t r = 0; r < b; ++r)
                    std::memcpy(g + r * G, xp + (r * T + t) * G, static_cast<std::size_t>(G) * sizeof(float));
        }
        // the state that enters the recurrent product
        const float *state = hp;
        std::int64_t ld_state = u;
        if (keep) {
            float *hi = hinp + t * u;
            for (std::int64_t r = 0; r < b; ++r)
                kernels::copy_scaled(u, hi + r * T * u, hp + r * u, rm ? rm + r * u : nullptr);
            state = hi;
            ld_state = T * u;
        } else if (rm) {
            kernels::copy_scaled(b * u, fp(scaled), hp, rm);
            state = fp(scaled);
        }
        if (s > 0 || a.given)  // a zero initial state adds nothing
            kernels::gemm(false, true, b, G, u, 1.0f, state, ld_state, fp(Wh), u, 1.0f, g, ldg);
        const std::int64_t lds = T * u;
        over_rows(b, G, [&](std::int64_t r0, std::int64_t r1) {
            kernels::lstm_step_forward(r1 - r0, u, g + r0 * ldg, ldg, bp, cp + r0 * u, hp + r0 * u,
                                       cpp ? cpp + r0 * lds + t * u : nullptr, tcp ? tcp + r0 * lds + t * u : nullptr,
                                       op ? op + r0 * lds + t * u : nullptr, lds, mk ? mk + r0 * T + t : nullptr, T);
        });
    }
    if (keep) *saved = {acts, cprev, tcell, hin};
    return {out, h, c};
}

struct LstmSequence : torch::autograd::Function<LstmSequence> {
    // `w_ih`, `bias` are empty placeholders without `project`, `h0`, `c0` without `given`
    static variable_list forward(AutogradContext *ctx, const Tensor &x, const Tensor &w_ih, const Tensor &bias,
                                 const Tensor &w_hh, const Tensor &h0, const Tensor &c0, const SequenceMasks &masks,
                                 bool given, bool project, bool reverse, bool outputs) {
        LstmArgs a{x, w_ih, bias, w_hh, h0, c0, masks.rmask, masks.mask, given, project, reverse, outputs};
        LstmSaved saved;
        auto result = lstm_forward(a, &saved);
        ctx->saved_data["x"] = project ? x.contiguous() : Tensor();
        ctx->saved_data["w_ih"] = project ? w_ih.contiguous() : Tensor();
        ctx->saved_data["w_hh"] = w_hh.contiguous();
        ctx->saved_data["acts"] = saved.acts;
        ctx->saved_data["cprev"] = saved.cprev;
        ctx->saved_data["tcell"] = saved.tcell;
        ctx->saved_data["hin"] = saved.hin;
        if (masks.rmask.defined()) ctx->saved_data["rmask"] = masks.rmask.to(torch::kFloat32).contiguous();
        if (masks.mask.defined()) ctx->saved_data["mask"] = masks.mask.to(torch::kBool).contiguous();
        ctx->saved_data["dims"] = std::vector<std::int64_t>{x.size(0), x.size(1), w_hh.size(1)};
        ctx->saved_data["reverse"] = reverse;
        ctx->saved_data["given"] = given;
        ctx->saved_data["project"] = project;
        return {result[0], result[1], result[2]};
    }

    static variable_list backward(AutogradContext *ctx, variable_list grads) {
        auto get = [&](const char *k) {
            auto v = ctx->saved_data.find(k);
            return v == ctx->saved_data.end() || v->second.isNone() ? Tensor() : v->second.toTensor();
        };
        const Tensor X = get("x"), Wi = get("w_ih"), Wh = get("w_hh");
        const Tensor acts = get("acts"), cprev = get("cprev"), tcell = get("tcell"), hin = get("hin");
        const Tensor rmask = get("rmask"), mask = get("mask");
        const auto dims = ctx->saved_data["dims"].toIntVector();
        const bool reverse = ctx->saved_data["reverse"].toBool(), given = ctx->saved_data["given"].toBool();
        const bool project = ctx->saved_data["project"].toBool();
        const std::int64_t b = dims[0], T = dims[1], u = dims[2], G = 4 * u, lds = T * u, ldg = T * G;
        auto f32 = torch::TensorOptions().dtype(torch::kFloat32);
        std::optional<ThreadsFor> threads(std::in_place, macs(b, G, u));  // the steps' products
        Tensor gout = grads[0].defined() && grads[0].numel() > 0 ? grads[0].to(torch::kFloat32).contiguous() : Tensor();
        Tensor dh = grads[1].defined() ? grads[1].to(torch::kFloat32).contiguous().clone() : torch::zeros({b, u}, f32);
        Tensor dc = grads[2].defined() ? grads[2].to(torch::kFloat32).contiguous().clone() : torch::zeros({b, u}, f32);
        Tensor dz = kernels::scratch(b * T * G);
        Tensor tmp = rmask.defined() ? kernels::scratch(b * u) : Tensor();
        const float *rm = rmask.defined() ? fp(rmask) : nullptr;
        const bool *mk = mask.defined() ? mask.data_ptr<bool>() : nullptr;
        const float *go = gout.defined() ? fp(gout) : nullptr;
        const float *ap = fp(acts), *cv = fp(cprev), *tv = fp(tcell);
        float *dhp = fp(dh), *dcp = fp(dc), *zp = fp(dz);
        {
            for (std::int64_t s = T - 1; s >= 0; --s) {
                const std::int64_t t = reverse ? T - 1 - s : s;
                over_rows(b, G, [&](std::int64_t r0, std::int64_t r1) {
                    kernels::lstm_step_backward(r1 - r0, u, ap + r0 * ldg + t * G, ldg, cv + r0 * lds + t * u,
                                                tv + r0 * lds + t * u, go ? go + r0 * lds + t * u : nullptr, lds,
                                                mk ? mk + r0 * T + t : nullptr, T, dhp + r0 * u, dcp + r0 * u,
                                                zp + r0 * ldg + t * G);
                });
                if (s == 0 && !given) break;  // a zero initial state is a constant
                // the state gradient through the recurrent kernel: dz_t (b, 4u) times w_hh (4u, u)
                if (rm) {
                    kernels::gemm(false, false, b, u, G, 1.0f, zp + t * G, ldg, fp(Wh), u, 0.0f, fp(tmp), u);
                    kernels::add_scaled(b * u, dhp, fp(tmp), rm);
                } else {
                    kernels::gemm(false, false, b, u, G, 1.0f, zp + t * G, ldg, fp(Wh), u, 1.0f, dhp, u);
                }
            }
        }
        threads.reset();
        const Tensor dz2 = dz.view({b * T, G});
        Tensor dx, dwi, db, dwh;
        if (ctx->needs_input_grad(3)) {
            const ThreadsFor threads(macs(G, b * T, u));
            dwh = torch::empty({G, u}, f32);
            kernels::gemm(true, false, G, u, b * T, 1.0f, zp, G, fp(hin), u, 0.0f, fp(dwh), u);
        }
        if (project) {
            const std::int64_t d = Wi.size(1);
            const ThreadsFor threads(macs(G, b * T, d));
            if (ctx->needs_input_grad(1)) {
                dwi = torch::empty({G, d}, f32);
                kernels::gemm(true, false, G, d, b * T, 1.0f, zp, G, fp(X), d, 0.0f, fp(dwi), d);
            }
            if (ctx->needs_input_grad(2)) db = dz2.sum(0);
            if (ctx->needs_input_grad(0)) {
                dx = torch::empty({b, T, d}, f32);
                kernels::gemm(false, false, b * T, d, G, 1.0f, zp, G, fp(Wi), d, 0.0f, fp(dx), d);
            }
        } else if (ctx->needs_input_grad(0)) {
            dx = dz.view({b, T, G}).clone();
        }
        return {dx, dwi, db, dwh, given ? dh : Tensor(), given ? dc : Tensor(), Tensor(), Tensor(), Tensor(),
                Tensor(), Tensor()};
    }
};

variable_list run_lstm(const LstmArgs &a) {
    TORCH_CHECK(a.x.dim() == 3 && a.x.scalar_type() == torch::kFloat32, "an LSTM run takes float32 (batch, steps, width)");
    bool grad = torch::GradMode::is_enabled() &&
                (a.x.requires_grad() || a.w_hh.requires_grad() || (a.project && (a.w_ih.requires_grad() ||
                                                                                  a.bias.requires_grad())) ||
                 (a.given && (a.h0.requires_grad() || a.c0.requires_grad())));
    if (!grad) {
        torch::NoGradGuard no_grad;
        auto r = lstm_forward(a, nullptr);
        return {r[0], r[1], r[2]};
    }
    const Tensor none = torch::empty({0}, torch::kFloat32);
    return LstmSequence::apply(a.x, a.project ? a.w_ih : none, a.project ? a.bias : none, a.w_hh,
                               a.given ? a.h0 : none, a.given ? a.c0 : none, SequenceMasks{a.rmask, a.mask},
                               a.given, a.project, a.reverse, a.outputs);
}

}  // namespace

Tensor linear_product(const Tensor &x, const Tensor &weight, const Tensor &bias) {
    if (x.scalar_type() != torch::kFloat32 || weight.scalar_type() != torch::kFloat32)
        return at::linear(x, weight, bias);
    const bool has_bias = bias.defined();
    const bool grad = torch::GradMode::is_enabled() &&
                      (x.requires_grad() || weight.requires_grad() || (has_bias && bias.requires_grad()));
    if (!grad) {
        torch::NoGradGuard no_grad;
        const std::int64_t in = weight.size(1);
        std::vector<std::int64_t> shape(x.sizes().begin(), x.sizes().end());
        shape.back() = weight.size(0);
        return linear_forward(x.reshape({-1, in}), weight, bias).view(shape);
    }
    return Linear::apply(x, weight, has_bias ? bias : torch::empty({0}, weight.options()), has_bias)[0];
}

Tensor small_linear(const Tensor &x, const Tensor &weight, const Tensor &bias) {
    if (macs(x.size(0), weight.size(1), weight.size(0)) <= zentra::parallel::kBlasSplitMacs)
        return torch::addmm(bias, x, weight.t());
    return linear_product(x, weight, bias);
}

variable_list lstm_sequence(const Tensor &xw, const Tensor &w, const Tensor &h0, const Tensor &c0,
                            const SequenceMasks &masks, bool reverse, bool outputs) {
    const bool given = h0.defined();
    TORCH_CHECK(given == c0.defined(), "an LSTM's initial state needs both h and c");
    return run_lstm({xw, Tensor(), Tensor(), w, h0, c0, masks.rmask, masks.mask, given, false, reverse, outputs});
}

variable_list lstm_layer(const Tensor &x, const Tensor &w_ih, const Tensor &bias, const Tensor &w_hh, const Tensor &h0,
                         const Tensor &c0, const SequenceMasks &masks, bool reverse, bool outputs) {
    const bool given = h0.defined();
    TORCH_CHECK(given == c0.defined(), "an LSTM's initial state needs both h and c");
    return run_lstm({x, w_ih, bias, w_hh, h0, c0, masks.rmask, masks.mask, given, true, reverse, outputs});
}

}  // namespace zentra::nn
