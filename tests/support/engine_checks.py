"""Checks shared by the client tests of engine models."""
import math
import pickle


def assert_pickled_copy_identical_then_independent(model, feed, rest, horizons, probe):
    """A pickled copy of `model` answers every horizon as the model does; feeding the copy
    `rest` leaves the model unchanged, and the model fed the same catches up at `probe`.
    Returns the copy."""
    copy = pickle.loads(pickle.dumps(model))
    assert type(copy._j_fm) is type(model._j_fm)
    last = model.last_time_updated
    for h in horizons:
        a, b = model.forecast_at(last + h), copy.forecast_at(last + h)
        assert a == b or (math.isnan(a) and math.isnan(b))
        assert model.bounds_at(last + h, 0.95) == copy.bounds_at(last + h, 0.95)
    feed(copy, rest, start=last + 1)
    assert model.last_time_updated == last
    feed(model, rest, start=last + 1)
    assert model.forecast_at(probe) == copy.forecast_at(probe)
    return copy
