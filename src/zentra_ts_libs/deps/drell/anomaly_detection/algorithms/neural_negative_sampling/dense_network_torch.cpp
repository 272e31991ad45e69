/*
 * Implements the Network interface with plain LibTorch tensors and a hand-written forward pass.
 * The constructor draws the weights and then hands the same tensors to the optimizer, so a
 * training step changes what forward reads. train_epoch and predict share Impl::forward and differ
 * in its training flag. One generator feeds the weights, the batch order and the dropout masks in
 * turn, so the order of those draws decides the results, and its state is saved, restored and
 * compared along with the weights. The exported function at the end is the way in, and it turns
 * exceptions into a null pointer and a text.
 */
#include <torch/torch.h>

#include <ATen/CPUGeneratorImpl.h>

#include <cmath>
#include <sstream>
#include <stdexcept>

#include "neural_negative_sampling.hpp"

namespace zentra::nsa {

namespace {

class DenseNetwork final : public Network {
public:
    explicit DenseNetwork(const NetworkConfig &config);
    const NetworkConfig &config() const override { return config_; }
    std::int64_t count_params() const override;
    double train_epoch(const float *x, const float *y, std::int64_t n, std::int64_t batch_size) override;
    void predict(const float *x, std::int64_t n, float *out) const override;
    bool same_as(const Network &other) const override;
    std::string state() const override;
    void load_state(const std::string &bytes) override;

private:
    struct Impl;
    NetworkConfig config_;
    // The const methods reach the tensors and the generator through this pointer, which does not
    // pass constness on; copying a DenseNetwork would share one Impl between both copies.
    std::shared_ptr<Impl> impl_;
};

struct DenseNetwork::Impl {
    // Entry i of both vectors belongs to layer i, the output layer last. The constructor adds at
    // least two layers, so forward can subtract one from the size without wrapping.
    std::vector<torch::Tensor> weights, biases;  // weights: out x in
    at::Generator gen;
    // Holds handles to the tensors above, so their values must be changed in place; a replaced
    // tensor would no longer be trained.
    std::unique_ptr<torch::optim::Optimizer> optimizer;
    double keep = 0.5;

    // Returns handles, not copies, in the order w0, b0, w1, b1 and so on.
    std::vector<torch::Tensor> parameters() const {
        std::vector<torch::Tensor> p;
        for (std::size_t i = 0; i < weights.size(); ++i) {
            p.push_back(weights[i]);
            p.push_back(biases[i]);
        }
        return p;
    }

    torch::Tensor forward(torch::Tensor x, bool training) {
        const std::size_t hidden = weights.size() - 1;
        for (std::size_t i = 0; i < hidden; ++i) {
            // Rows of x are samples and weights are out x in, hence the transpose: (n x in) times
            // (in x out) gives n x out, and the bias is broadcast over the rows.
            x = torch::relu(torch::addmm(biases[i], x, weights[i].t()));
            // With dropout 0 no mask is drawn, so the generator does not advance here.
            if (training && keep < 1.0) {
                torch::Tensor mask = torch::empty_like(x).bernoulli_(keep, gen);
                // Dividing by keep preserves the expected value, so predict needs no correction.
                // With dropout 0.2, keep is 0.8: a surviving 2.0 becomes 2.5, and 0.8 * 2.5 is 2.0
                // again.
                x = x * mask / keep;
            }
        }
        return torch::sigmoid(torch::addmm(biases[hidden], x, weights[hidden].t()));
    }
};

// Each name brings its own fixed learning rate; names are matched exactly and any other one
// throws.
std::unique_ptr<torch::optim::Optimizer> make_optimizer(const std::string &name, std::vector<torch::Tensor> params) {
    if (name == "adam") return std::make_unique<torch::optim::Adam>(params, torch::optim::AdamOptions(1e-3));
    if (name == "sgd") return std::make_unique<torch::optim::SGD>(params, torch::optim::SGDOptions(1e-2));
    if (name == "rmsprop") return std::make_unique<torch::optim::RMSprop>(params, torch::optim::RMSpropOptions(1e-3));
    if (name == "adagrad") return std::make_unique<torch::optim::Adagrad>(params, torch::optim::AdagradOptions(1e-2));
    throw std::invalid_argument("unknown optimizer: " + name);
}

DenseNetwork::DenseNetwork(const NetworkConfig &config) : config_(config), impl_(std::make_shared<Impl>()) {
    // Zero for n_hidden_layers is valid: the first relu layer and the output layer are built in
    // any case.
    if (config.input_dim < 1 || config.layer_width < 1 || config.n_hidden_layers < 0)
        throw std::invalid_argument("the network needs at least one input and one unit per layer");
    // Written as a negation so that NaN is refused too. A dropout of 1 would make keep 0, by which
    // forward divides.
    if (!(config.dropout >= 0.0 && config.dropout < 1.0))
        throw std::invalid_argument("dropout must lie in [0, 1)");
    impl_->keep = 1.0 - config.dropout;
    // Must come before the first layer, whose weights are drawn from it.
    impl_->gen = at::detail::createCPUGenerator(config.seed);
    torch::NoGradGuard no_grad;
    auto layer = [&](std::int64_t in, std::int64_t out) {
        // The bound shrinks as the layer grows: 4 inputs and 8 units give sqrt(6 / 12), about
        // 0.71.
        const double bound = std::sqrt(6.0 / static_cast<double>(in + out));
        torch::Tensor w = torch::empty({out, in}, torch::kFloat32);
        w.uniform_(-bound, bound, impl_->gen);
        impl_->weights.push_back(w.set_requires_grad(true));
        impl_->biases.push_back(torch::zeros({out}, torch::kFloat32).set_requires_grad(true));
    };
    layer(config.input_dim, config.layer_width);
    for (std::int64_t i = 0; i < config.n_hidden_layers; ++i) layer(config.layer_width, config.layer_width);
    layer(config.layer_width, 1);
    // Comes last because the optimizer takes the list of parameters as it stands at this moment.
    impl_->optimizer = make_optimizer(config.optimizer, impl_->parameters());
}

// Counts weights and biases. For 3 inputs, width 8 and 10 further hidden layers: 32 + 10 * 72 + 9
// = 761.
std::int64_t DenseNetwork::count_params() const {
    std::int64_t n = 0;
    for (const auto &p : impl_->parameters()) n += p.numel();
    return n;
}

double DenseNetwork::train_epoch(const float *x, const float *y, std::int64_t n, std::int64_t batch_size) {
    // An empty table has no mean loss; it returns before any draw, so the generator and the
    // weights stay as they were.
    if (n == 0) return std::nan("");
    if (batch_size < 1) batch_size = 32;
    // from_blob wraps the caller's memory without copying or owning it, and takes a non-const
    // pointer. The buffers are only read here, and must live until the call returns.
    torch::Tensor X = torch::from_blob(const_cast<float *>(x), {n, config_.input_dim}, torch::kFloat32);
    torch::Tensor Y = torch::from_blob(const_cast<float *>(y), {n, 1}, torch::kFloat32);
    torch::Tensor order = torch::randperm(n, impl_->gen, torch::TensorOptions().dtype(torch::kLong));
    double total = 0.0;
    // The last batch may be short: 70 rows in batches of 32 give 32, 32 and 6.
    for (std::int64_t start = 0; start < n; start += batch_size) {
        const std::int64_t stop = std::min(n, start + batch_size);
        torch::Tensor idx = order.slice(0, start, stop);
        torch::Tensor xb = X.index_select(0, idx), yb = Y.index_select(0, idx);
        // backward adds to the stored gradients, so those of the previous batch must be cleared
        // first.
        impl_->optimizer->zero_grad();
        torch::Tensor out = impl_->forward(xb, true);
        torch::Tensor loss = torch::binary_cross_entropy(out, yb);
        loss.backward();
        impl_->optimizer->step();
        // The loss is a mean over the batch, so it is multiplied back by the batch's rows;
        // otherwise a short last batch would count as much as a full one. Each loss is taken
        // before its own batch's step.
        total += loss.item<double>() * static_cast<double>(stop - start);
    }
    return total / static_cast<double>(n);
}

// `out` must have room for n floats. No random draw happens here, so predicting leaves later
// training unchanged.
void DenseNetwork::predict(const float *x, std::int64_t n, float *out) const {
    if (n == 0) return;
    torch::NoGradGuard no_grad;
    torch::Tensor X = torch::from_blob(const_cast<float *>(x), {n, config_.input_dim}, torch::kFloat32);
    torch::Tensor p = impl_->forward(X, false).contiguous();
    std::copy(p.data_ptr<float>(), p.data_ptr<float>() + n, out);
}

// The seed and the optimizer's state take no part, so a network that loaded another's state can
// equal it despite a different seed.
bool DenseNetwork::same_as(const Network &network) const {
    const auto *dense = dynamic_cast<const DenseNetwork *>(&network);
    if (!dense) return false;
    const DenseNetwork &other = *dense;
    const NetworkConfig &a = config_, &b = other.config_;
    if (a.input_dim != b.input_dim || a.dropout != b.dropout || a.layer_width != b.layer_width ||
        a.n_hidden_layers != b.n_hidden_layers || a.optimizer != b.optimizer)
        return false;
    // The settings compared above fix the number of layers, so one index is valid for both
    // networks.
    for (std::size_t i = 0; i < impl_->weights.size(); ++i)
        if (!torch::equal(impl_->weights[i], other.impl_->weights[i]) ||
            !torch::equal(impl_->biases[i], other.impl_->biases[i]))
            return false;
    return torch::equal(impl_->gen.get_state(), other.impl_->gen.get_state());
}

// Layers are stored by name as w0, b0, w1, b1; the optimizer gets a nested archive, which keeps
// its own keys apart from these. The configuration is not stored.
std::string DenseNetwork::state() const {
    torch::serialize::OutputArchive archive;
    for (std::size_t i = 0; i < impl_->weights.size(); ++i) {
        archive.write("w" + std::to_string(i), impl_->weights[i]);
        archive.write("b" + std::to_string(i), impl_->biases[i]);
    }
    archive.write("generator", impl_->gen.get_state());
    torch::serialize::OutputArchive opt;
    impl_->optimizer->save(opt);
    archive.write("optimizer", opt);
    std::ostringstream out;
    archive.save_to(out);
    return out.str();
}

// The network must already be built with the layer sizes of the saved one, since the bytes carry
// no configuration.
void DenseNetwork::load_state(const std::string &bytes) {
    std::istringstream in(bytes);
    torch::serialize::InputArchive archive;
    archive.load_from(in);
    torch::NoGradGuard no_grad;
    for (std::size_t i = 0; i < impl_->weights.size(); ++i) {
        torch::Tensor w, b;
        archive.read("w" + std::to_string(i), w);
        archive.read("b" + std::to_string(i), b);
        if (!w.sizes().equals(impl_->weights[i].sizes()) || !b.sizes().equals(impl_->biases[i].sizes()))
            throw std::invalid_argument("the stored network has another shape");
        // Copied in place because the optimizer refers to these very tensors; autograd permits
        // such a write to a trainable tensor only while gradients are off.
        impl_->weights[i].copy_(w);
        impl_->biases[i].copy_(b);
    }
    torch::Tensor g;
    archive.read("generator", g);
    impl_->gen.set_state(g);
    torch::serialize::InputArchive opt;
    archive.read("optimizer", opt);
    impl_->optimizer->load(opt);
}

}  // namespace

}  // namespace zentra::nsa

// C linkage keeps the symbol's name unmangled, so that it matches kCreateNetworkSymbol when looked
// up at run time.
extern "C" __attribute__((visibility("default"))) zentra::nsa::Network *zentra_nsa_create_network(
    const zentra::nsa::NetworkConfig &config, std::string &error) {
    try {
        return new zentra::nsa::DenseNetwork(config);
    } catch (const std::exception &e) {
        error = e.what();
        return nullptr;
    }
}
