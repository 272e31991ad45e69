// The one clock of the package's time budgets and deadlines.
//
// Every rule that stops work because time ran out (a search's total budget and its per-path and
// per-evaluation budgets, a bagged ensemble's members, the deadline an evaluation in a worker
// process compares with, an anytime kernel's runtime) reads the time through budget_clock(), and
// so does every measurement such a rule feeds on (what an evaluation or a member took, from which
// the next one is expected to take as long).  Timings that decide nothing (a run time reported,
// the faster of two code paths chosen) and waits for other processes read their own clocks.
//
// The reading is in seconds since the epoch, as the system clock gave them at the process's first
// reading, advanced by the steady clock since: monotone within a process (a step of the system
// clock moves no budget), and close to the system clock's time in every process of the machine,
// so that a deadline handed to a worker process is read there as it was meant.
//
// The source can be replaced, process-wide (a test's clock, which moves only when the test moves
// it: the verdicts of budget rules then follow from the times the test gives, whatever the
// machine's speed).  The source is read from any thread; it must be safe to call from several at
// once.  It lives in libzentra, so every module of the package reads the same one.
#pragma once

namespace zentra::parallel {

// A source of the budget clock: seconds, never decreasing.
using BudgetClockSource = double (*)() noexcept;

// The budget clock's reading, in seconds.
double budget_clock() noexcept;

// Replaces the source of budget_clock() (nullptr: the default one above) and returns the one
// it replaces (the default one's address when no other was set).
BudgetClockSource set_budget_clock(BudgetClockSource source) noexcept;

// The default source, whatever source is set.
double default_budget_clock() noexcept;

}  // namespace zentra::parallel
