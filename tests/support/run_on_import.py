"""Modules whose body is a program: importing one runs it on the process's command line, so the
package walkers (tests/test_protocol.py, tests/test_module_paths.py) leave them out; their own
tests run them through their launchers."""

RUNS_ON_IMPORT = frozenset({
    "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline.feature_file_merge_runner",
})
