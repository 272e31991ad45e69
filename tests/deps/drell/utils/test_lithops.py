from zentra_ts_libs.deps.drell.utils import lithops


def test_exclude_modules_list():
    names = lithops.exclude_modules_list
    assert isinstance(names, list) and len(names) == 116 == len(set(names))
    assert sum(n.endswith(".py") for n in names) == 18
    assert names[:3] == ["drell", "jupyter_client", "bleach"] and names[-3:] == ["testpath", "paramiko", "jedi"]
    for group in (["multiprocess", "_multiprocess"], ["plotly", "_plotly_utils", "_plotly_future_"],
                  ["pyspark", "IPython", "pyDOE", "tabulate.py", "threadpoolctl.py", "ombra_machine_learning_client"]):
        assert set(group) <= set(names)
    assert names.index("cycler.py") == 6 and names.index("pyspark") == 22
    assert [n for n in dir(lithops) if not n.startswith("__")] == ["exclude_modules_list"]
