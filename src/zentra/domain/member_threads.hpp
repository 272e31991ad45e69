// The thread rule of the members a search fits: the fold fits and refits of its paths, the
// bagged members of its ensembles, in every search back-end.
//
// A member runs with member_threads(rows, workers) threads: one on a table of fewer than
// kOneThreadRows rows, otherwise the permitted processors (the package's thread cap,
// zentra::parallel::num_threads(): ZENTRA_NUM_THREADS or the processors this process may run
// on) shared among the `workers` that fit members side by side, at least one each.  So the
// workers times each member's threads never exceed the permitted processors.
//
// A fit under the rule (MemberThreads, fit_member) gives every XGBoost estimator of the model
// whose `n_jobs` is unset that many threads, and holds the BLAS of the process and the OpenMP
// runtimes of the calling thread at no more than that count (zentra::parallel::LibraryThreadsAtMost:
// found and set in C++, with no Python code that an interrupt could land in and be lost), the
// previous counts given back afterwards.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include "zentra/parallel/blas_threads.hpp"
#include <optional>
#include <vector>

namespace zentra::py {

namespace py = pybind11;

// Members fitted on tables of fewer rows run with one thread.
inline constexpr std::int64_t kOneThreadRows = 10000;

// The rows of a table: its length, else the first entry of its shape; -1 when it has neither.
std::int64_t table_rows(py::handle X);

// Threads of one member fitted on `rows` rows while `workers` workers fit members at once.
unsigned member_threads(std::int64_t rows, std::int64_t workers = 1);
// The same for the table X (a table of unknown size counts as small).
unsigned member_threads(py::handle X, std::int64_t workers = 1);

// Whether members fitted on X run with one thread (X has fewer than kOneThreadRows rows).
bool one_thread_table(py::handle X);

// Gives every XGBoost estimator inside `model` (the model itself, its nested estimator
// parameters, lists of estimators included) whose `n_jobs` is unset (None) `n_jobs=threads`;
// settings the caller gave are kept.  Meant for clones made for a fit: `model` is changed.
void limit_member_threads(py::handle model, unsigned threads);

// limit_member_threads on an estimator the caller owns and a fit only clones (the estimator of
// a bagging regressor): the members cloned from it during the object's life get the threads,
// and the n_jobs it changed are set back to None on destruction.
class LimitedTemplate {
public:
    LimitedTemplate(py::handle model, unsigned threads);
    ~LimitedTemplate();
    LimitedTemplate(const LimitedTemplate &) = delete;
    LimitedTemplate &operator=(const LimitedTemplate &) = delete;

private:
    std::vector<py::object> changed_;
};

// The BLAS and OpenMP pools held at no more than `threads` for the life of the object, the previous
// counts given back on destruction.
// Members fitted inside get their XGBoost threads with limit(model).
class MemberThreads {
public:
    explicit MemberThreads(unsigned threads);
    MemberThreads(py::handle X, std::int64_t workers) : MemberThreads(member_threads(X, workers)) {}
    ~MemberThreads() = default;
    MemberThreads(const MemberThreads &) = delete;
    MemberThreads &operator=(const MemberThreads &) = delete;

    unsigned threads() const { return threads_; }
    // limit_member_threads(model, threads()).
    void limit(py::handle model) const { limit_member_threads(model, threads_); }

private:
    unsigned threads_;
    std::optional<zentra::parallel::LibraryThreadsAtMost> limits_;
};

// `model.fit(X, y)` under the rule, `workers` fitting side by side.
void fit_member(py::handle model, py::handle X, py::handle y, std::int64_t workers = 1);

}  // namespace zentra::py
