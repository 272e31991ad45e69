"""Modules whose body is a program: loading one runs it on the process's command line.

They are run through their launchers; every walker over the package's modules (the protocol
test, the dotted-path check) leaves them out through this one list.
"""
RUN_ON_IMPORT = frozenset({
    "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline.feature_file_merge_runner",
})
