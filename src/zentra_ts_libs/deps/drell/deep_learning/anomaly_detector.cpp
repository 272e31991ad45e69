// The dense autoencoder detector: standardised rows are encoded by one relu layer and decoded
// by a linear one, trained on LibTorch (opened on the first fit); `predict` gives the
// reconstruction in the input's shape and `anomaly_score` each row's mean squared error.

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "zentra/nn/dense_autoencoder.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/parallel/pool.hpp"
#include "zentra/py/package_library.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace za = zentra::autoencoder;

namespace {

// Fitting flattens each sample to a row, standardises the columns and trains through a function
// looked up in the autoencoder library. It leaves the weights, the column means and scales and the
// network sizes on the Python instance. Prediction and scoring read that state back, so both need
// a fitted instance. They do not call the library: `reconstruct` runs the two layers itself with
// plain loops in double precision.
const zp::LazyAttr kCheckIsFitted{"sklearn.utils.validation", "check_is_fitted"};

// `constinit` guarantees that no code runs for this object while the module loads. `fit` calls it
// before giving up the GIL.
constinit const zp::LibrarySymbol<za::TrainAutoencoder> trainer{za::kAutoencoderLibrary, za::kTrainSymbol,
                                                                 "autoencoder"};

// Only `random_state` has a member, because `fit` must tell None from a number. The two integer
// settings are read by name through `positive`.
struct Params {
    py::object random_state;
    template <class D>
    static void declare(D &d) {
        d.param("input_dimension", 20,
                "Inputs of the network; the fit sizes the network from the data (the columns of flat rows, the "
                "values of each sample otherwise).");
        d.param("encoding_dimension", 10, "Units of the encoding layer.").shown_as("int");
        d.param("epochs", 50, "Passes over the training rows.").shown_as("int");
        d.param("random_state", &Params::random_state, nullptr,
                "Seed of the network's own generator (weights and batch order); None draws one from numpy's global "
                "generator at every fit.")
            .shown_as("int or None");
    }
};

// The rows as a float64 (n, features) table: a sample of any shape is one row of its values.
zp::f64_array rows_of(py::object X, const char *fn) {
    zp::f64_array a = zp::as_f64(zp::lib::is_data_frame(X) ? X.attr("to_numpy")() : X);
    if (a.ndim() < 2)
        zp::raise(PyExc_ValueError, std::string("DNNAutoEncoder.") + fn + "(): X must have rows of values (2-D or more)");
    // A (100, 10, 2) array becomes (100, 20). Later loops address the values row by row as `i * d
    // + j`.
    a = zp::as_f64(a.attr("reshape")(a.shape(0), -1));
    // One NaN would spread through its column's mean to every standardised value of that column,
    // so the whole input is refused.
    for (py::ssize_t i = 0; i < a.size(); ++i)
        if (!std::isfinite(a.data()[i]))
            zp::raise(PyExc_ValueError, std::string("DNNAutoEncoder.") + fn + "(): X holds NaN or infinite values");
    return a;
}

// The check runs when `fit` reads the parameter: 0 raises, 1 passes.
std::int64_t positive(py::object self, const char *name) {
    const auto v = zp::read_param<std::int64_t>(self, name);
    if (v < 1)
        zp::raise(PyExc_ValueError, std::string("The '") + name + "' parameter of DNNAutoEncoder must be at least 1. Got " +
                                        std::to_string(v) + " instead.");
    return v;
}

// The third argument is `y`, which is ignored. The instance is changed only after training has
// succeeded, so a call that raises keeps the earlier fitted state.
py::object fit(py::object self, py::object X, py::object) {
    zp::f64_array a = rows_of(X, "fit");
    const py::ssize_t n = a.shape(0), d = a.shape(1);
    if (n < 1) zp::raise(PyExc_ValueError, "DNNAutoEncoder.fit(): X has no rows");
    const std::int64_t enc = positive(self, "encoding_dimension"), epochs = positive(self, "epochs");
    py::object rs = zp::read<Params>(self).random_state;
    std::uint64_t seed;
    // The upper bound of `randint` is exclusive, so the drawn seed lies in 0 to 2147483646.
    // Seeding numpy's global generator beforehand makes this draw repeatable.
    if (rs.is_none())
        seed = zp::lib::numpy_random().attr("randint")(0, 2147483647L).cast<std::uint64_t>();
    else
        seed = static_cast<std::uint64_t>(zp::read_param<std::int64_t>(self, "random_state"));
    za::TrainAutoencoder train = trainer();
    zp::f64_array mean = zp::new_f64({d}), scale = zp::new_f64({d});
    py::array_t<float> weights(za::weight_count(d, enc));
    char error[512] = {0};
    const auto threads = static_cast<std::int32_t>(zentra::parallel::library_call_threads());
    bool ok;
    {
        ::zentra::py::WithoutGil nogil;
        // The trainer takes float32, so the standardised values go into a separate buffer and `a`
        // keeps its doubles.
        std::vector<float> z(static_cast<std::size_t>(n * d));
        for (py::ssize_t j = 0; j < d; ++j) {
            double s = 0, ss = 0;
            for (py::ssize_t i = 0; i < n; ++i) s += a.data()[i * d + j];
            const double m = s / static_cast<double>(n);
            for (py::ssize_t i = 0; i < n; ++i) ss += (a.data()[i * d + j] - m) * (a.data()[i * d + j] - m);
            // This is the population deviation, dividing by n: a column holding 1 and 3 has mean 2
            // and deviation 1, and is trained on as -1 and 1.
            const double sd = std::sqrt(ss / static_cast<double>(n));
            mean.mutable_data()[j] = m;
            // A constant column has deviation 0. Scaling it by 1 avoids 0/0 and turns its values
            // into zeros.
            scale.mutable_data()[j] = sd > 0 ? sd : 1.0;
            for (py::ssize_t i = 0; i < n; ++i)
                z[static_cast<std::size_t>(i * d + j)] = static_cast<float>((a.data()[i * d + j] - m) / scale.data()[j]);
        }
        ok = train(z.data(), n, d, enc, epochs, 32, seed, threads, weights.mutable_data(), error, sizeof error);
    }
    // The trainer reports failure by its return value and the text buffer. The Python exception is
    // raised here, after the block, because that needs the GIL.
    if (!ok) zp::raise(PyExc_RuntimeError, std::string("DNNAutoEncoder.fit(): training failed: ") + error);
    self.attr("weights_") = weights;  // float32, pickled with the instance
    self.attr("mean_") = mean;
    self.attr("scale_") = scale;
    // The fitted size is stored so that changing `encoding_dimension` later cannot shift the
    // weight offsets used in `reconstruct`.
    self.attr("encoding_units_") = enc;
    self.attr("n_features_in_") = d;
    return self;
}

// The reconstruction of the rows of a, in a's scale.
zp::f64_array reconstruct(py::object self, const zp::f64_array &a) {
    const auto d = py::int_(self.attr("n_features_in_")).cast<py::ssize_t>();
    const auto enc = py::int_(self.attr("encoding_units_")).cast<py::ssize_t>();
    if (a.shape(1) != d)
        zp::raise(PyExc_ValueError, "X has " + std::to_string(a.shape(1)) + " features, but DNNAutoEncoder is "
                                    "expecting " + std::to_string(d) + " features as input.");
    auto w = zp::array_or_null<float>(self.attr("weights_"));
    // The pointers below are computed from `d` and `enc` alone, so an array of another length has
    // to be refused before they are used.
    if (!w || w.size() != za::weight_count(d, enc))
        zp::raise(PyExc_ValueError, "DNNAutoEncoder: the fitted weights do not match the network's size");
    zp::f64_array mean = zp::as_f64(self.attr("mean_")), scale = zp::as_f64(self.attr("scale_"));
    const py::ssize_t n = a.shape(0);
    zp::f64_array out = zp::new_f64({n, d});
    {
        ::zentra::py::WithoutGil nogil;
        // The flat array holds encoder weights, encoder biases, decoder weights and decoder
        // biases, in that order. With d = 20 and enc = 10 the parts start at 0, 200, 210 and 410,
        // and 430 floats are read in all.
        const float *W1 = w.data(), *b1 = W1 + enc * d, *W2 = b1 + enc, *b2 = W2 + d * enc;
        std::vector<double> z(static_cast<std::size_t>(d)), h(static_cast<std::size_t>(enc));
        for (py::ssize_t i = 0; i < n; ++i) {
            // New rows are standardised with the training means and scales, never with their own.
            for (py::ssize_t j = 0; j < d; ++j) z[j] = (a.data()[i * d + j] - mean.data()[j]) / scale.data()[j];
            for (py::ssize_t k = 0; k < enc; ++k) {
                double s = b1[k];
                for (py::ssize_t j = 0; j < d; ++j) s += static_cast<double>(W1[k * d + j]) * z[j];
                h[k] = s > 0 ? s : 0.0;
            }
            for (py::ssize_t j = 0; j < d; ++j) {
                double s = b2[j];
                for (py::ssize_t k = 0; k < enc; ++k) s += static_cast<double>(W2[j * enc + k]) * h[k];
                // The network works in standardised units, so the output is scaled and shifted
                // back.
                out.mutable_data()[i * d + j] = s * scale.data()[j] + mean.data()[j];
            }
        }
    }
    return out;
}

py::object predict(py::object self, py::object X) {
    kCheckIsFitted()(self, "weights_");
    // The shape is taken before `rows_of` flattens the samples, so that the result can be folded
    // back.
    py::object shape = zp::lib::numpy().attr("shape")(X);
    return reconstruct(self, rows_of(X, "predict")).attr("reshape")(shape);
}

py::object anomaly_score(py::object self, py::object X) {
    kCheckIsFitted()(self, "weights_");
    zp::f64_array a = rows_of(X, "anomaly_score");
    zp::f64_array back = reconstruct(self, a);
    zp::f64_array scale = zp::as_f64(self.attr("scale_"));
    const py::ssize_t n = a.shape(0), d = a.shape(1);
    zp::f64_array out = zp::new_f64({n});
    for (py::ssize_t i = 0; i < n; ++i) {
        double s = 0;
        for (py::ssize_t j = 0; j < d; ++j) {
            // Both values are in the input's units and the mean cancels in their difference, so
            // dividing by the scale is enough. An error of 5 in a column of scale 10 counts as
            // 0.5, or 0.25 squared.
            const double e = (a.data()[i * d + j] - back.data()[i * d + j]) / scale.data()[j];
            s += e * e;
        }
        out.mutable_data()[i] = s / static_cast<double>(d);
    }
    return out;
}

}  // namespace

// Declared outside the unnamed namespace, since the definition is in another source file and needs
// external linkage.
void define_window_autoencoders(py::module_ &m);

ZENTRA_MODULE(m) {
    m.doc() = "Autoencoder detectors on LibTorch.";
    zp::ClassBuilder c(m, "DNNAutoEncoder", {zp::lib::sklearn_base().attr("BaseEstimator")},
                       "A dense autoencoder: the training rows standardised per column, one relu encoding layer of "
                       "`encoding_dimension` units, a linear decoding layer, trained with mean squared error by Adam "
                       "(batches of 32) on LibTorch. It sizes itself from the data at fit; its weights are kept as a "
                       "float32 array, so it pickles. `predict` gives the reconstruction in the input's shape, "
                       "`anomaly_score` each row's mean squared error in standardised units (higher is more "
                       "anomalous).");
    c.init<Params>();
    c.def("fit", "(self, X, y=None)", fit, "Trains the network on the rows of X; returns self.");
    c.def("predict", "(self, X)", predict, "The reconstruction of X, in X's shape.");
    c.def("anomaly_score", "(self, X)", anomaly_score, "One mean squared reconstruction error per row of X.");
    c.finish();
    define_window_autoencoders(m);
}
