"""A joblib back-end that records the worker count each pool asks for and runs the tasks one
after the other in the calling process."""

from joblib._parallel_backends import SequentialBackend


class Recording(SequentialBackend):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.asked = []

    def effective_n_jobs(self, n_jobs):
        self.asked.append(n_jobs)
        return 1
