"""Runs every benchmark script in turn; each rewrites its table under bench/results/.

    /usr/bin/python3 bench/run_all.py            # all of them
    /usr/bin/python3 bench/run_all.py arima      # the scripts whose name contains 'arima'

The build is the one named by PYTHONPATH (else build/python).  A failing script stops the
run with its exit status.
"""
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))

SCRIPTS = (
    "holt_winters_vs_statsmodels.py",
    "arima_vs_scipy_statsmodels.py",
    "streaming_vs_statsmodels.py",
    "season_detection_vs_numpy.py",
    "window_transforms_vs_numpy.py",
    "window_features_vs_pandas.py",
    "flatten_ensembler_vs_sklearn.py",
    "leader_selection_on_real_series.py",
    "bats_arimax_var_vs_statsmodels.py",
    "engine_detectors_vs_python.py",
    "engine_forecaster_vs_statsmodels.py",
    "samplers_vs_numpy.py",
    "anomaly_scores_vs_sklearn.py",
    "extended_isolation_forest_vs_sklearn.py",
    "trend_residual_vs_pandas.py",
    "rolling_statistics_vs_pandas.py",
    "outlier_filters_vs_numpy.py",
    "imputation_folds_vs_numpy.py",
    "echo_state_holtwinters_vs_numpy_statsmodels.py",
    "lag_views_vs_numpy.py",
    "robust_glasso_vs_numpy.py",
    "robust_pca_vs_numpy.py",
    "sparse_precision_vs_sklearn.py",
    "lookback_vs_sklearn.py",
    "covariance_windows_vs_numpy.py",
    "episode_features_vs_pandas.py",
    "search_core_vs_gridsearchcv.py",
    "l0hawkes_vs_numpy.py",
    "mmpc_vs_numpy_scipy.py",
    "partition_forest_vs_sklearn.py",
    "hbos_vs_numpy.py",
    "pooled_calls_vs_sklearn.py",
    "damp_vs_numpy_numba.py",
    "kshape_vs_numpy.py",
    "grubbs_threshold_vs_numpy.py",
    "pred_expanding_labels_vs_numpy.py",
    "window_labels_vs_numpy.py",
    "engine_analytics_vs_numpy.py",
    "attention_models_vs_torch.py",
    "sru_network_vs_torch.py",
    "event_alignment_vs_numpy.py",
    "sru_deviations_vs_torch.py",
    "mmd_window_search_vs_sklearn.py",
    "autoencoder_models_vs_torch.py",
    "lstm_forecasting_vs_torch.py",
    "default_threads_vs_one_thread.py",
    "autocor_length.py",  # prints its table only
    "import_time.py",
    "launcher_signal_latency.py",  # this tree's build alone unless ZENTRA_BENCH_OTHER_BUILD names another
)


def main():
    wanted = sys.argv[1:]
    chosen = [s for s in SCRIPTS if not wanted or any(w in s for w in wanted)]
    start = time.perf_counter()
    times = []
    for script in chosen:
        print(f"== {script}", flush=True)
        t0 = time.perf_counter()
        rc = subprocess.run([sys.executable, os.path.join(HERE, script)]).returncode
        times.append((script, time.perf_counter() - t0))
        if rc != 0:
            print(f"== {script} failed (exit {rc})", flush=True)
            raise SystemExit(rc)
    print("\n== times")
    for script, t in times:
        print(f"  {script:40s} {t:7.1f} s")
    print(f"  {'total':40s} {time.perf_counter() - start:7.1f} s")


if __name__ == "__main__":
    main()
