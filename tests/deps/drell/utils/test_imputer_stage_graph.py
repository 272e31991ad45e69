"""The imputer stage list: one stage of seven interpolating imputers."""
import pytest
from sklearn.base import clone

import zentra_ts_libs.deps.drell.imputation.interpolators as interpolators
import zentra_ts_libs.deps.drell.utils.imputer_stage_graph as g

TABLE = [("akimaimputer", "AkimaImputer"), ("barycentricimputer", "BaryCentricImputer"),
         ("cubicimputer", "CubicImputer"), ("quadraticimputer", "QuadraticImputer"),
         ("linearimputer", "LinearImputer"), ("polynomialimputer", "PolynomialImputer"),
         ("splineImputer", "SplineImputer")]


def test_one_stage_of_seven_new_imputers_with_their_defaults():
    first, second = g.get_timeseries_imputers_dag(), g.get_timeseries_imputers_dag()
    assert len(first) == 1 and [(n, type(e).__name__) for n, e in first[0]] == TABLE
    assert first is not second and first[0] is not second[0]
    for (_, a), (_, b), (_, cls) in zip(first[0], second[0], TABLE):
        assert a is not b and type(a) is getattr(interpolators, cls)
        assert repr(a.get_params()) == repr(getattr(interpolators, cls)().get_params())
    assert not any(isinstance(v, list) for v in vars(g).values())  # no list kept at load


def test_candidates_clone():
    for name, imputer in g.get_timeseries_imputers_dag()[0]:
        assert type(clone(imputer)) is type(imputer), name


@pytest.mark.parametrize("args, kwargs", [((1,), {}), ((), {"n_jobs": 2})])
def test_arguments_are_refused(args, kwargs):
    with pytest.raises(TypeError):
        g.get_timeseries_imputers_dag(*args, **kwargs)
