// Calls into scikit-learn in the form it was fitted for, and the one warning a call of the
// package's own may not avoid.
//
//   est.attr("fit")(Xt, zp::fit_target(est, yt));   // a one-column target as the vector it takes
//   {
//       zp::IgnoredWarning quiet(kUserWarning, "X does not have valid feature names");
//       scores = learner.attr("decision_function")(rows);
//   }
#pragma once

#include <pybind11/pybind11.h>

namespace zentra::py {

namespace py = pybind11;

// Whether `estimator` is one of scikit-learn's that turn a one-column target into a vector
// themselves, with a DataConversionWarning ("A column-vector y was passed when a 1d array was
// expected"): the single-output estimators (tag `multioutput` false) and the forests, which
// take it back as one output.  A Pipeline answers for its final estimator; a
// TransformedTargetRegressor (which squeezes the column itself, without a warning), the
// multi-output estimators and every estimator outside scikit-learn answer false.
bool takes_vector_target(py::handle estimator);

// The target to hand to `estimator.fit`: a numpy array of one column as its vector when
// takes_vector_target(estimator), so the estimator learns the same and says nothing; `y`
// itself otherwise.
py::object fit_target(py::handle estimator, py::handle y);

// For the life of the scope, the warnings of `category` whose text starts with `message`
// (a regular expression, as warnings.filterwarnings matches it) are ignored:
//     with warnings.catch_warnings():
//         warnings.filterwarnings("ignore", message=message, category=category)
// Every other warning goes on as before, and the filters are put back when the scope ends,
// also when an error leaves it (the error in flight is kept).  For a warning that a call of
// the package's own cannot avoid (the form of the call is fixed), not for one about the
// caller's data.
class IgnoredWarning {
public:
    IgnoredWarning(py::handle category, const char *message);
    ~IgnoredWarning();
    IgnoredWarning(const IgnoredWarning &) = delete;
    IgnoredWarning &operator=(const IgnoredWarning &) = delete;

private:
    py::object scope_;
};

// IgnoredWarning for scikit-learn's DataConversionWarning about a one-column target ("A
// column-vector y was passed when a 1d array was expected"), around a fit whose target form
// is fixed; fit_target where the form is free.
class IgnoredColumnTargetWarning : public IgnoredWarning {
public:
    IgnoredColumnTargetWarning();
};

}  // namespace zentra::py
