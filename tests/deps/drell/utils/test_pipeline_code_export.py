import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LinearRegression
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler

from zentra_ts_libs.deps.drell.utils import pipeline_code_export as pce

FIXED = ["import numpy as np", "import pandas as pd", "from sklearn.model_selection import train_test_split",
         "from sklearn.pipeline import Pipeline"]


def tail(path, random_state, steps):
    return ["", "", "# Replace COLUMN_SEPARATOR with column separator of your data file.",
            "# Replace string 'PATH/TO/DATA/FILE' with  your data file path if any.",
            f"data = pd.read_csv('{path}', sep='COLUMN_SEPARATOR')", "",
            "# Replace target with target column name.",
            "features = data.drop('target', axis=1).values",
            "training_features, testing_features, training_target, testing_target = "
            f"train_test_split(features, data['target'].values, random_state={random_state})",
            f"exported_pipeline = Pipeline({steps})",
            "exported_pipeline.fit(training_features, training_target)",
            "results = exported_pipeline.predict(testing_features)",
            "score = exported_pipeline.score(testing_features, testing_target)", "print(score)", ""]


class Holder:
    def __init__(self, steps):
        self.steps = steps


SC = f"from {StandardScaler.__module__} import StandardScaler"
LR = f"from {LinearRegression.__module__} import LinearRegression"


@pytest.mark.parametrize("steps, imports", [
    ([("scaler", StandardScaler()), ("model", LinearRegression())], [SC, LR]),
    ([("a", StandardScaler()), ("b", StandardScaler())], [SC, SC]),
    ([], []),
    ([StandardScaler(), ["x", LinearRegression()]], [SC, "from builtins import list"]),
    # only the steps' own classes: a nested pipeline's steps get no line
    ([("inner", Pipeline([("s", StandardScaler())]))], [f"from {Pipeline.__module__} import Pipeline"]),
])
def test_script_lines(tmp_path, steps, imports):
    path = tmp_path / "out.py"
    assert pce.export_pipeline(Holder(steps), str(path)) == str(path)
    text = path.read_text(encoding="utf-8")
    assert text.split("\n") == FIXED + imports + tail("PATH/TO/DATA/FILE", None, str(steps))


@pytest.mark.parametrize("value, written", [
    (None, "None"), ("plain/data.csv", "plain/data.csv"), ("it's\\x.csv", "it\\'s\\\\x.csv"),
    ('a"b\nc', 'a"b\\nc'), ("naïve.csv", "naïve.csv"),
])
def test_data_path_is_a_string_literal(value, written):
    body = pce._pipeline_code_wrapper("[]", 42, value)
    line = [l for l in body.split("\n") if l.startswith("data = ")][0]
    assert line == f"data = pd.read_csv('{written}', sep='COLUMN_SEPARATOR')"
    assert eval(line[len("data = pd.read_csv("):-len(", sep='COLUMN_SEPARATOR')")]) == str(value)
    assert "random_state=42)" in body


@pytest.mark.parametrize("bad", ["1; import os", 1.5, True, [1]])
def test_random_state_must_be_an_integer(bad):
    with pytest.raises(ValueError, match="random_state"):
        pce._pipeline_code_wrapper("[]", bad, "")
    assert "random_state=7)" in pce._pipeline_code_wrapper("[]", np.int64(7), "")


class ListChild(list):
    pass


@pytest.mark.parametrize("steps", [(("a", StandardScaler()),), ListChild()])
def test_steps_must_be_exactly_a_list(tmp_path, steps):
    path = tmp_path / "out.py"
    with pytest.raises(Exception, match="^exported drell pipeline is not in list format$"):
        pce.export_pipeline(Holder(steps), str(path))
    assert not path.exists()


def test_internal_pieces():
    code, imports = pce._generate_pipeline_source_code([("s", StandardScaler())])
    assert code == "[('s', StandardScaler())]" and imports == [SC]
    assert pce._generate_import_code(["x"]) == "\n".join(FIXED + ["x"]) + "\n"


def test_failed_write_keeps_the_old_script(tmp_path):
    path = tmp_path / "out.py"
    path.write_text("old", encoding="utf-8")
    with pytest.raises(AttributeError):
        pce._persist_pipeline(object(), str(path))  # not a text: nothing written
    assert path.read_text() == "old" and os.listdir(tmp_path) == ["out.py"]
    assert pce._persist_pipeline("é\n", str(path)) == str(path)
    assert path.read_bytes() == "é\n".encode("utf-8")


def test_generated_script_runs(tmp_path):
    rng = np.random.RandomState(0)
    X = rng.rand(40, 2)
    frame = pd.DataFrame({"f1": X[:, 0], "f2": X[:, 1], "target": 3 * X[:, 0] - X[:, 1]})
    data = tmp_path / "da'ta.csv"
    frame.to_csv(data, index=False)
    pipe = Pipeline([("scaler", StandardScaler()), ("model", LinearRegression())])
    script = pce.export_pipeline(pipe, str(tmp_path / "run.py"), random_state=1, data_file_path=str(data))
    text = open(script, encoding="utf-8").read().replace("sep='COLUMN_SEPARATOR'", "sep=','")
    open(script, "w", encoding="utf-8").write(text)
    out = subprocess.run([sys.executable, script], capture_output=True, text=True, check=True)
    assert float(out.stdout.strip()) > 0.99
