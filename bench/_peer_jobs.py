"""The n_jobs of a scikit-learn peer that runs its own joblib threads (a neighbour search over one
k-d tree, a forest of small trees): n_jobs 1 in the one-core child; in the all-core child the faster
of 1 and -1 (every CPU), each timed once after a warm-up call.  Such a peer can take longer on every
CPU than on one (threads searching one tree write the tree's counters at every step; small trees
build mostly under the interpreter's lock, so more threads only queue for it), which says nothing
about the work, so it runs as a user who measures would run it, and the table names the setting
and both times."""
import time


def faster_n_jobs(peer, mode):
    """(n_jobs to run `peer(n_jobs)` at, {n_jobs: seconds} tried; empty in the one-core child)."""
    if mode != "all":
        return 1, {}
    peer(1)
    tried = {}
    for jobs in (1, -1):
        t0 = time.perf_counter()
        peer(jobs)
        tried[jobs] = time.perf_counter() - t0
    return min(tried, key=tried.get), {str(j): s for j, s in tried.items()}


def setting_text(kept, tried, fmt_time):
    """'n_jobs -1 (1: 1.02 s, -1: 980.1 ms)' for the table; 'n_jobs 1' without tries."""
    if not tried:
        return f"n_jobs {kept}"
    return f"n_jobs {kept} (1: {fmt_time(tried['1'])}, -1: {fmt_time(tried['-1'])})"
