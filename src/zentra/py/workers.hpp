// The worker counts of the pools the package starts itself (joblib's Parallel, multiprocessing's
// Pool, a scikit-learn base whose method reads `self.n_jobs`): a count above the processor
// count asks for workers that cannot run at the same time, and thousands of them take the
// machine down before the first one works, so such a count is capped at the processor count.
// The processor count is the number of processors this process may use (its affinity), not
// the machine's: a negative count in joblib's meaning (-1 every processor, -2 all but one, ...)
// is counted against it too, so a pool never gets more workers than can run side by side.
//
//   joblib.attr("Parallel")(py::arg("n_jobs") = zp::capped_workers(p.n_jobs))(tasks);
//
//   {
//       zp::CappedWorkersAttr cap(self, "n_jobs");   // the base's pool is sized from self.n_jobs
//       out = kColumnTransformer().attr("fit_transform")(self, X, y);
//   }                                                // n_jobs is the caller's value again
//
// The estimator's parameter is never changed for good: get_params and clone see the count
// as it was given.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>

#include "zentra/py/objects.hpp"

namespace zentra::py {

// The worker count of a pool asked for `n_jobs` workers, with P = zentra::parallel::processor_count():
// min(n_jobs, P) for a positive count, max(1, P + 1 + n_jobs) for a negative one (joblib's
// meaning, counted against the permitted processors), 0 as it is (the pool's own error).
std::int64_t capped_worker_count(std::int64_t n_jobs);

// capped_worker_count of `n_jobs` when it is an integer (an int of any size, a bool, a numpy
// integer): `n_jobs` itself when that leaves it as it is, else a new int.  Anything else (None,
// a float, a value the pool refuses with its own error) is returned as it is, for joblib's answer.
pybind11::object capped_workers(pybind11::handle n_jobs);

// While alive, attribute `name` of `obj` holds capped_workers of its value; the value read at
// construction is put back when the scope ends, whether it ends by a return or by an error.
// Nothing is written when the value needs no cap.
class CappedWorkersAttr {
public:
    CappedWorkersAttr(pybind11::handle obj, const char *name);
    CappedWorkersAttr(const CappedWorkersAttr &) = delete;
    CappedWorkersAttr &operator=(const CappedWorkersAttr &) = delete;

private:
    std::optional<AttrScope> capped_;  // empty when the value needs no cap
};

}  // namespace zentra::py
