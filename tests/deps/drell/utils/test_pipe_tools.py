import uuid

import pytest
from sklearn.linear_model import Ridge
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler

from zentra_ts_libs.deps.drell.pipeline.search_param_grid import DRELLParamGrid
from zentra_ts_libs.deps.drell.utils import pipe_tools


def test_graph_types_ids_and_verbosity():
    assert pipe_tools.GraphType.Default.value != 2
    assert [m.value for m in pipe_tools.GraphType if m.value == 2] == [2]
    assert [pipe_tools.verbosity_to_verbose_mapping(v) for v in ("low", "medium", "high")] == [0, 1, 2]
    a, b = pipe_tools.create_pipeline_id(), pipe_tools.create_pipeline_id()
    assert a != b and str(uuid.UUID(a)) == a


@pytest.mark.parametrize("grid", [{"ridge__alpha": [1, 2], "lasso__alpha": [3], "std__with_mean": [True]},
                                  "paramgrid"])
def test_gen_pipeline_and_grid_keeps_each_paths_keys(grid):
    if grid == "paramgrid":
        grid = DRELLParamGrid()
        grid.set_param_grid({"ridge__alpha": [1, 2], "lasso__alpha": [3], "std__with_mean": [True]})
    paths = [[("std", StandardScaler()), ("ridge", Ridge())], [("mm", StandardScaler()), ("lasso", Ridge())]]
    _, grids = pipe_tools.gen_pipeline_and_grid(paths, grid)
    assert grids == [{"ridge__alpha": [1, 2], "std__with_mean": [True]}, {"lasso__alpha": [3]}]
    assert pipe_tools.gen_pipeline_and_grid(paths, None)[1] == [{}, {}]


def test_reports(capsys):
    pipe = Pipeline([("std", StandardScaler()), ("ridge", Ridge())])
    assert pipe_tools.get_pipeline_str(pipe).startswith("std: StandardScaler()")
    pipe_tools.print_paths([[("std", StandardScaler()), ("ridge", Ridge())]])
    pipe_tools.print_estimators_and_scores([pipe], [0.5])
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "path 0: std -> ridge" and out[1].endswith("score 0.5")
    assert pipe_tools.check_custom_stage_random_state([[("r", Ridge())]]) is None
    with pytest.raises(TypeError, match="not an estimator"):
        pipe_tools.check_custom_stage_random_state([[("r", 3)]])
