import sys

import pytest

from zentra_ts_libs.deps.drell.utils.spark_version_check import check_pyspark_version

ADVICE = "please install 3.0<=pyspark<3.1\n"


@pytest.fixture
def pyspark_dir(tmp_path, monkeypatch):
    """A folder on sys.path where a test writes its own pyspark package."""
    saved = sys.modules.pop("pyspark", None)
    monkeypatch.syspath_prepend(str(tmp_path))
    (tmp_path / "pyspark").mkdir()
    yield tmp_path / "pyspark" / "__init__.py"
    sys.modules.pop("pyspark", None)
    if saved is not None:
        sys.modules["pyspark"] = saved


def test_missing_pyspark_prints_advice_and_reraises(capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "pyspark", None)  # import pyspark raises ImportError
    for _ in range(2):
        with pytest.raises(ImportError):
            check_pyspark_version()
        assert capsys.readouterr().out == ADVICE


@pytest.mark.parametrize(
    "source, raised, advice",
    [
        ("__version__ = '9.9.0'\n", None, ""),  # any version is accepted
        ("import no_such_module_of_pyspark_zz\n", ModuleNotFoundError, ADVICE),
        ("raise RuntimeError('broken install')\n", RuntimeError, ""),
    ],
)
def test_installed_pyspark(pyspark_dir, capsys, source, raised, advice):
    pyspark_dir.write_text(source)
    if raised is None:
        assert check_pyspark_version() is None
    else:
        with pytest.raises(raised) as got:
            check_pyspark_version()
        if raised is ModuleNotFoundError:  # the package's own import error, unchanged
            assert got.value.name == "no_such_module_of_pyspark_zz"
    assert capsys.readouterr().out == advice


def test_takes_no_arguments():
    with pytest.raises(TypeError):
        check_pyspark_version(1)
