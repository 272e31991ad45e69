"""A stand-in engine context that records every engine call a builder makes.

Attribute walks from ``ctx.packages`` give nodes named by their dotted path; calling a
node records ``(path, args, kwargs)`` and returns a new node named ``path + "()"``, so
chained setters record too.  ``ctx.java_bridge.jclass(name)`` gives a node named by the
class name, whose members are nodes as well.
"""


class Node:
    def __init__(self, log, path):
        self._log, self._path = log, path

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        return Node(self._log, f"{self._path}.{name}")

    def __call__(self, *args, **kwargs):
        self._log.append((self._path, args, kwargs))
        return Node(self._log, self._path + "()")

    def __repr__(self):
        return f"<{self._path}>"


class RecordingContext:
    def __init__(self):
        self.calls = []
        self.packages = Node(self.calls, "packages")
        self.java_bridge = Node(self.calls, "java_bridge")

    def called(self, suffix):
        """The (args, kwargs) of every recorded call whose path ends with `suffix`."""
        return [(a, k) for p, a, k in self.calls if p.endswith(suffix)]

    def paths(self):
        return [p for p, _, _ in self.calls]


class Wrapper:
    """Records how a wrapper class was constructed."""

    made = []

    def __init__(self, *args, **kwargs):
        self.args, self.kwargs = args, kwargs
        Wrapper.made.append(self)
        if len(args) > 1:
            self._j_fm = args[1]
            self._j_anomaly_detector = args[1]
            self._j_season_selector = args[1]


def install(monkeypatch, module, wrappers=("ForecastingModel", "AnomalyDetector", "UpdatableAnomalyDetector")):
    """Replaces `_get_context` (and the wrapper classes) of `module` by recorders."""
    ctx = RecordingContext()
    requested = []

    def get_context():
        requested.append(True)
        return ctx

    ctx.requested = requested
    monkeypatch.setattr(module, "_get_context", get_context)
    for name in wrappers:
        monkeypatch.setattr(module, name, type(name, (Wrapper,), {}))
    return ctx
