// The statistical recurrent unit (SRU) step and its proximal block trainer, on LibTorch.
//
// Unlike network.hpp this header includes LibTorch: its users hand the tensors of a network
// they hold themselves (the Python-facing SRU module links LibTorch for that), and the
// functions work on those tensors in place.  Built into libzentra_nn_torch.so with the rest
// of the layer.  No Python header: everything the caller's language decides (overridden
// steps, the random draws, the printed lines) comes in through TrainHooks.
//
// Errors: std::invalid_argument for blocks that leave the series and other bad settings;
// LibTorch's own c10::Error otherwise; zentra::parallel::Interrupted on a pending Ctrl-C, checked
// once per training iteration and per step of its block (interrupts.hpp).
#pragma once

#include <ATen/ATen.h>

#include <cstdint>
#include <functional>
#include <vector>

// The library builds with hidden symbols; what its users call is exported.
#define ZENTRA_NN_API __attribute__((visibility("default")))

namespace zentra::nn {

// Soft shrink with threshold `lambda` of `t` in place: x - l above l, x + l below -l, else 0.
ZENTRA_NN_API void soft_threshold_(at::Tensor t, double lambda);

// Group soft-thresholding of the first `columns` columns of `w` (rows x columns), in place:
// the columns fall into groups of `group` consecutive columns (a tail shorter than a group
// keeps its own column norm); every column is multiplied by max(0, g - lambda) / max(g, floor),
// g being the Euclidean norm of its whole group.
ZENTRA_NN_API void group_soft_threshold_(at::Tensor w, std::int64_t columns, std::int64_t group, double lambda,
                           double floor = 1e-8);

// A step learning-rate schedule: the rate is multiplied by `gamma` at every `gap`-th step.
class StepSchedule {
public:
    StepSchedule(double lr, double gamma, std::int64_t gap) : lr_(lr), gamma_(gamma), gap_(gap) {}
    // Advances one step and returns the new rate.
    double step() {
        ++steps_;
        if (steps_ % gap_ == 0) lr_ *= gamma_;
        return lr_;
    }
    double rate() const { return lr_; }

private:
    double lr_;
    double gamma_;
    std::int64_t gap_;
    std::int64_t steps_ = 0;
};

// The tensors of one SRU network.  The layers' weights are (outputs, inputs).
struct SruWeights {
    at::Tensor w_xr2phi, b_xr2phi, w_r, b_r, w_o, b_o, w_y, b_y;
    std::vector<at::Tensor> list() const { return {w_xr2phi, b_xr2phi, w_r, b_r, w_o, b_o, w_y, b_y}; }
};

// What one step computes (the network's step attributes).
struct SruStep {
    at::Tensor r_t, phi_t, phi_tile, u_t, o_t, y_t;
};

// One SRU step on input x_t (length N).  u_prev (1, S*I) is the carried state: `lin_r` reads a
// copy of its values (so the step's gradient is taken against its own state), then u_prev takes
// over u_t's data in place (the same tensor object, no gradient history).
ZENTRA_NN_API SruStep sru_step(const SruWeights &w, const at::Tensor &a_mask, at::Tensor &u_prev, std::int64_t scales,
                 const at::Tensor &x_t);

struct SruTrainSettings {
    std::int64_t num_batches = 0;
    std::int64_t batch_size = 0;
    std::int64_t blk_size = 0;
    std::int64_t predicted_idx = 0;
    std::int64_t num_features = 0;
    std::int64_t max_iter = 0;
    double lambda1 = 0.0;
    double lambda2 = 0.0;
    double lr = 0.0;
    double lr_gamma = 1.0;
    std::int64_t lr_update_gap = 1;
    bool stagger = false;
    double stopping_thresh = 0.0;
    bool verbose = false;
};

struct SruProgress {
    std::int64_t epoch;
    double lr;
    double training_loss;
    double fit_error;
    double delta;
};

struct SruTrainHooks {
    std::function<void()> reset;                                 // clears the carried state
    std::function<at::Tensor(const at::Tensor &x_t)> forward;    // one step; returns the prediction
    std::function<double()> uniform;                             // one draw in [0, 1) (staggering)
    std::function<void(const SruProgress &)> progress;           // the progress line
    std::function<void(double seconds)> elapsed;                 // the elapsed-time line
};

// Trains the network of `weights` in place on `data` (channels x time) with Adam over `params`
// (all of the network's parameters) and the proximal steps; writes the losses into `loss_record`
// (float32, (max_iter, 2)).  Returns the number of steps run.
ZENTRA_NN_API std::int64_t train_sru(const SruWeights &weights, const std::vector<at::Tensor> &params, const at::Tensor &data,
                       at::Tensor &loss_record, const SruTrainSettings &s, const SruTrainHooks &hooks);

}  // namespace zentra::nn
