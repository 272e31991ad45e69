// The SRU step and its proximal block trainer (see sru.hpp).
#include "zentra/nn/sru.hpp"

#include <torch/optim/adam.h>

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>

#include "zentra/nn/interrupts.hpp"

namespace zentra::nn {

using at::indexing::Slice;

// Each entry moves towards zero by `lambda`, and entries within `lambda` of zero become exactly 0:
// with 0.1, 0.25 becomes 0.15 and -0.05 becomes 0. The result is written through `copy_`, so a
// slice passed as `t` changes the tensor it views.
void soft_threshold_(at::Tensor t, double lambda) {
    at::NoGradGuard no_grad;
    t.copy_(at::softshrink(t, lambda));
}

void group_soft_threshold_(at::Tensor w, std::int64_t columns, std::int64_t group, double lambda, double floor) {
    at::NoGradGuard no_grad;
    at::Tensor inp = w.slice(1, 0, columns);
    at::Tensor norms = at::norm(inp, 2, {0}, true);  // (1, columns): per-column norms
    // Whole groups only: 7 columns in groups of 3 give 2 groups, and the last column keeps its own
    // norm. A `group` of 0 or less shrinks every column by itself.
    const std::int64_t groups = group > 0 ? static_cast<std::int64_t>(static_cast<double>(columns) / group) : 0;
    for (std::int64_t g = 0; g < groups; ++g) {
        at::Tensor block = inp.slice(1, g * group, g * group + group);
        norms.slice(1, g * group, g * group + group).fill_(at::norm(block));
    }
    at::Tensor shrunk = inp * (at::softshrink(norms, lambda) / at::clamp_min(norms, floor));
    inp.copy_(shrunk);
}

// Advances the state by one input and leaves the new state in `u_prev`, so calls must follow the
// order of the series. `x_t` has to be one-dimensional, since it is concatenated with the
// flattened `r_t`.
SruStep sru_step(const SruWeights &w, const at::Tensor &a_mask, at::Tensor &u_prev, std::int64_t scales,
                 const at::Tensor &x_t) {
    SruStep s;
    s.r_t = at::elu(at::linear(u_prev.clone(), w.w_r, w.b_r));
    s.phi_t = at::elu(at::linear(at::cat({x_t, s.r_t.flatten()}), w.w_xr2phi, w.b_xr2phi));
    // The features are repeated once per scale, so 3 features and 2 scales give (1, 6), which is
    // blended with the old state entry by entry: a mask entry of 0.9 keeps nine tenths of the old
    // value.
    s.phi_tile = s.phi_t.repeat({1, scales});
    s.u_t = a_mask * u_prev + (1 - a_mask) * s.phi_tile;
    // Only the values are handed over, not their autograd history, so a later step's gradient does
    // not run back through `u_prev` into this one. `u_prev` now shares its storage with `s.u_t`.
    u_prev.set_data(s.u_t);
    s.o_t = at::elu(at::linear(s.u_t, w.w_o, w.b_o));
    s.y_t = at::linear(s.o_t, w.w_y, w.b_y);
    return s;
}

namespace {

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string block_text(std::int64_t epoch, std::int64_t start, std::int64_t stop) {
    return "the block of step " + std::to_string(epoch) + " (columns " + std::to_string(start) + " to " +
           std::to_string(stop) + ")";
}

// `stop` is the column of the block's last target, hence the limit T - 1. A negative start arises
// from staggering: batch size 4, block size 6 and a draw of 0.7 give floor(-1.4) = -2 in the first
// batch.
void check_block(const SruTrainSettings &s, std::int64_t epoch, std::int64_t start, std::int64_t stop,
                 std::int64_t T) {
    const std::string sizes = "T = " + std::to_string(T) + ", numBatches = " + std::to_string(s.num_batches) +
                              ", batchSize = " + std::to_string(s.batch_size) +
                              ", blk_size = " + std::to_string(s.blk_size);
    if (s.blk_size < 2)
        throw std::invalid_argument("blk_size must be at least 2 (a block makes blk_size - 1 predictions); " +
                                    sizes);
    if (start < 0)
        throw std::invalid_argument(block_text(epoch, start, stop) +
                                    " starts before column 0: the batch size is smaller than the block size (" +
                                    sizes + ")");
    if (stop > T - 1)
        throw std::invalid_argument(block_text(epoch, start, stop) + " leaves the series (" + sizes + ")");
}

}  // namespace

// Each iteration takes an Adam step on the prediction error of one block, then applies the
// sparsity penalties by shrinking the weights directly. Returns the number of iterations run.
// `loss_record` needs a row per iteration; its column 1 is only added to, so it should come in as
// zero.
std::int64_t train_sru(const SruWeights &w, const std::vector<at::Tensor> &params, const at::Tensor &data,
                       at::Tensor &loss_record, const SruTrainSettings &s, const SruTrainHooks &hooks) {
    const std::int64_t n = data.size(0);
    const std::int64_t T = data.size(1);
    const std::vector<at::Tensor> named = w.list();
    std::vector<at::Tensor> snapshots;
    {
        at::NoGradGuard no_grad;
        for (const auto &p : named) snapshots.push_back(p.detach().clone());
    }
    torch::optim::Adam optimizer(params, torch::optim::AdamOptions(s.lr));
    StepSchedule schedule(s.lr, s.lr_gamma, s.lr_update_gap);
    // The shrinkage amounts are fixed from the initial learning rate; the schedule below changes
    // Adam's rate only.
    const double shrink1 = s.lambda1 * s.lr;
    const double shrink2 = s.lambda2 * s.lr;
    const std::int64_t target_from = s.predicted_idx * s.num_features;

    std::int64_t batch = 0;
    float training_loss = 0.0f;
    float fit_error = 0.0f;
    std::int64_t stopping = 0;
    constexpr std::int64_t kStoppingCount = 10;
    optimizer.zero_grad();

    for (std::int64_t epoch = 0; epoch < s.max_iter; ++epoch) {
        // before the iteration changes anything: the weights stay those of the iterations run
        zentra::parallel::check_interrupt();
        const double start1 = wall_seconds();
        {
            at::NoGradGuard no_grad;
            for (std::size_t k = 0; k < named.size(); ++k) snapshots[k].copy_(named[k]);
        }
        batch += 1;
        bool print = false;
        // With 3 batches, iterations 0 to 2 use batches 1 to 3, and iteration 3 returns to batch 1
        // and clears the running sums.
        if (batch == s.num_batches + 1) {
            batch = 1;
            training_loss = 0.0f;
            fit_error = 0.0f;
            print = s.verbose;
        }
        std::int64_t offset = 0;
        if (s.stagger) offset = static_cast<std::int64_t>(std::floor(hooks.uniform() * double(s.batch_size - s.blk_size)));
        // For batch 2, batch size 10, offset 3 and block size 4, start is 13 and stop 16: columns
        // 13 to 15 are fed in and 14 to 16 are their targets.
        const std::int64_t start = (batch - 1) * s.batch_size + offset;
        const std::int64_t stop = start + s.blk_size - 1;
        check_block(s, epoch, start, stop, T);

        optimizer.zero_grad();
        hooks.reset();
        const double scale = 1.0 / static_cast<double>(s.blk_size - 1);
        at::Tensor total;
        double fit = 0.0;
        for (std::int64_t tt = start; tt < stop; ++tt) {
            zentra::parallel::check_interrupt();
            at::Tensor y = hooks.forward(data.select(1, tt));
            at::Tensor target = data.slice(0, target_from, target_from + s.num_features).select(1, tt + 1);
            at::Tensor loss = scale * at::mse_loss(y.flatten(), target, at::Reduction::Sum);
            fit += loss.item<double>();
            // The step losses are summed into one graph for a single backward pass; a block size
            // of at least 2 guarantees that `total` is defined by then.
            total = total.defined() ? total + loss : loss;
        }
        total.backward();
        at::Tensor row = loss_record.select(0, epoch);
        row.select(0, 0).fill_(fit);
        optimizer.step();
        optimizer.zero_grad();

        {
            at::NoGradGuard no_grad;
            // The first `n` columns, which weigh the input series, are left out here because they
            // get the group shrinkage below. The loop from 1 relies on `w.list()` giving
            // `w_xr2phi` first.
            soft_threshold_(w.w_xr2phi.slice(1, n), shrink1);
            for (std::size_t k = 1; k < named.size(); ++k) soft_threshold_(named[k], shrink1);
            group_soft_threshold_(w.w_xr2phi, n, s.num_features, shrink2);
            at::Tensor l1 = at::norm(w.w_y, 1) + at::norm(w.b_y, 1) + at::norm(w.w_xr2phi.slice(1, n), 1) +
                            at::norm(w.b_xr2phi, 1) + at::norm(w.w_o, 1) + at::norm(w.b_o, 1) +
                            at::norm(w.w_r, 1) + at::norm(w.b_r, 1);
            const double loss1 = (s.lambda1 * l1).item<double>();
            row.select(0, 1).add_(loss1);
            const double loss2 =
                (s.lambda2 * at::sum(at::norm(w.w_xr2phi.slice(1, 0, n), 2, {0}))).item<double>();
            row.select(0, 1).add_(loss2);
        }
        optimizer.zero_grad();
        const double lr_now = schedule.step();
        for (auto &group : optimizer.param_groups())
            static_cast<torch::optim::AdamOptions &>(group.options()).lr(lr_now);

        // Column 1 held the penalties of the shrunk weights; adding the fit, measured before the
        // update, makes it the total loss.
        row.select(0, 1).add_(row.select(0, 0));
        training_loss += row[1].item<float>();
        fit_error += row[0].item<float>();

        double delta = 0.0;
        {
            at::NoGradGuard no_grad;
            for (std::size_t k = 0; k < named.size(); ++k)
                delta += at::mse_loss(named[k], snapshots[k], at::Reduction::Sum).item<double>();
        }
        if (print) hooks.progress({epoch, lr_now, training_loss, fit_error, delta});
        // Stopping takes ten small changes in a row, as one larger change restarts the count. The
        // change is the summed squared difference over all listed weights, shrinkage included.
        if (delta < s.stopping_thresh) {
            stopping += 1;
            if (stopping == kStoppingCount) return epoch + 1;
        } else {
            stopping = 0;
        }
        if (print) hooks.elapsed(wall_seconds() - start1);
    }
    return s.max_iter;
}

}  // namespace zentra::nn
