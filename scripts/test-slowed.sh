#!/usr/bin/env bash
# Runs the tests whose outcome could depend on the machine's speed (time budgets, deadlines and
# time-outs, waits for other processes, counts of what a budget allowed) on CPUs shared five ways
# (by default): each pytest process is pinned to a slot of two CPUs beside four busy processes
# pinned to each of them, all started from this shell, so that they share one scheduling group and
# the tests get a fifth of each CPU (a test process and everything it starts).  Two CPUs a slot,
# since the tests of pools and worker counts need two permitted processors (they skip on one).  The
# tests must hold ten times slower too: `-c 1 -s 9` (one CPU a slot, nine busy processes on it).  Not part of CI: run it
# after a change to such a test, or to what it waits for.  Usage: see usage() below, or --help.
#
# Each slot takes the next test file (or node id) of the list when it is free; the log of every run
# is kept in build/slowed/ (SLOWED_LOGS names another directory).  Each test runs in a process group
# of its own: a SIGINT (Ctrl-C) or SIGTERM ends the running tests with everything they started, and
# the busy processes, reports none of them as passed and exits with 130 / 143.  A test stays in this
# shell's session: the kernel's autogroups give each session its own share of a CPU, so a test in a
# session of its own would take half of its CPU beside the busy processes (as a process a test starts
# in a new session still does).  Exits 1 when any run failed, 2 on a bad command line.
set -uo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'EOF'
usage: scripts/test-slowed.sh [-j SLOTS] [-c CPUS] [-s BUSY] [--] [TEST...]

Runs the tests given (by default the script's list of the tests that could depend on the machine's
speed), each on a slot of CPUs that it shares with busy processes pinned to each of them.

  -j SLOTS    run up to SLOTS tests at once (default 4; at most the slots the permitted CPUs give)
  -c CPUS     CPUs of a slot (default 2; 1: each test sees one permitted processor, so the tests
              of pools skip)
  -s BUSY     busy processes pinned to each CPU of a slot (default 4: the tests get a fifth of
              each CPU; 9: a tenth, ten times slower)
  -h, --help  print this text and exit
  TEST        a test file or node id

Examples:
  scripts/test-slowed.sh
  scripts/test-slowed.sh -j 2 tests/test_readme.py tests/test_launchers.py::test_x
  scripts/test-slowed.sh -c 1
  scripts/test-slowed.sh -c 1 -s 9 tests/test_fuzz.py

The log of each run is kept in build/slowed/ (or $SLOWED_LOGS).  Exit status: 0 when every run
passed, 1 when one failed, 2 on a bad command line, 130 / 143 when stopped by SIGINT / SIGTERM.
EOF
}

bad_usage() {
  echo "test-slowed.sh: $1" >&2
  echo "Try 'scripts/test-slowed.sh --help'." >&2
  exit 2
}

PYTHON=${PYTHON:-/usr/bin/python3}
BUILD=${BUILD:-build}
SLOTS=4
PER_SLOT=2
BUSY=4
while (($#)); do
  case $1 in
    -h | --help) usage; exit 0 ;;
    -j | -c | -s)
      (($# >= 2)) || bad_usage "option $1 needs a count"
      [[ $2 =~ ^[1-9][0-9]{0,5}$ ]] || bad_usage "option $1 needs a whole count of at least 1, not '$2'"
      case $1 in -j) SLOTS=$2 ;; -c) PER_SLOT=$2 ;; -s) BUSY=$2 ;; esac
      shift 2 ;;
    --) shift; break ;;
    -*) bad_usage "unknown option '$1'" ;;
    *) break ;;
  esac
done

# The tests that set or meet a time budget (total_execution_time, max_eval_time_minute, a search's
# default budget), a deadline or time-out, or sleep while another process works: the longest first,
# so that a long file starts early.
TESTS=(
  tests/test_readme.py
  tests/test_fuzz.py
  tests/test_launchers.py
  tests/test_threadpoolctl_beside.py
  tests/test_worker_count_forms.py
  tests/deps/drell/time_series/test_anomaly_job.py
  tests/drell/estimators/regression/test_ensemble_regression.py
  tests/test_protocol.py
  tests/test_signals_networks.py
  tests/deps/drell/pipeline/execution_types/test_search_members.py
  tests/test_interrupts_networks.py
  tests/test_nn_small_batch_threads.py
  tests/drell/estimators/time_series/models/test_flatten_ensemble_estimators.py
  tests/test_worker_caps.py
  tests/test_interrupts.py
  tests/deps/drell/pipeline/test_search_pipeline_core.py
  tests/test_threads.py
  tests/deps/drell/pipeline/test_failure_pattern_mining.py
  tests/test_import_interrupts.py
  tests/test_slowed_script.py
  tests/drell/joint_optimizers/auto/test_automatic_regression.py
  tests/deps/drell/feature_engineering/test_feature_synthesis.py
  tests/test_user_value_errors.py
  tests/drell/estimators/regression/test_prediction_interval_estimation.py
  tests/deps/drell/utils/test_series_analysis_tools.py
  tests/deps/drell/pipeline/execution_types/test_drell_single_node_search.py
  tests/deps/drell/pipeline/test_series_presets.py
  tests/deps/drell/anomaly_detection/algorithms/test_timeseries_isolation_forest.py
  tests/deps/drell/utils/test_regressor_stage_graph.py
  tests/deps/drell/time_series/utils/test_lookback.py
  tests/fenna/test_operator_modules.py
  tests/deps/drell/utils/test_episode_feature_tools.py
  tests/deps/drell/utils/test_kpi_tree_tools.py
  tests/test_nn_network.py
  tests/deps/morva/test_engine_spine.py
  tests/test_runtime_builder.py
  tests/deps/drell/utils/test_pipeline_storage.py
  tests/deps/drell/auto/test_auto_classification.py
  tests/deps/drell/anomaly_detection/algorithms/test_neural_negative_sampling.py
  tests/deps/drell/utils/test_kpi_root_cause.py
  tests/deps/drell/time_series/models/test_difference_ensembler_model.py
  tests/drell/estimators/utils/test_time_series.py
  tests/deps/drell/pipeline/test_anomaly_search_pipeline.py
  tests/deps/morva/sklearn_wrappers/transformers/test_engine_transformer.py
  tests/deps/morva/functions/test_transformers.py
  tests/tarvo/test_engine_interpolator.py
  tests/deps/drell/utils/test_object_storage_client.py
  tests/deps/drell/pipeline/execution_types/test_other_backends.py
  tests/deps/drell/time_series/utils/test_prediction_detector_catalog.py
  tests/deps/drell/time_series/test_anomaly_run_driver.py
  tests/deps/drell/utils/test_archive_download.py
  tests/deps/drell/pipeline/execution_types/test_single_node_search_log.py
  tests/outside/test_nexo_sdk.py
  tests/drell/estimators/time_series/models/test_flatten_window_step.py
  tests/deps/morva/data_structures/time_series/test_TimeSeries.py
  tests/deps/drell/time_series/pipeline/test_window_detect.py
  tests/utils/test_model_naming_tools.py
  tests/test_restored_behaviours.py
  tests/test_not_fitted.py
  tests/drell/joint_optimizers/auto/test_automatic_search_base.py
  tests/deps/morva/test_client_paths.py
  tests/deps/drell/utils/test_classifier_preparation.py
  tests/deps/drell/time_series/pipeline/test_relationship_detect.py
  tests/deps/drell/time_series/pipeline/test_pred_detect.py
)
(($#)) && TESTS=("$@")

# the CPUs of each slot, as taskset lists them ("3" or "6,7")
# (a command substitution, which the shell waits for: nothing of this script outlives it)
CPUS=($("$PYTHON" -c "
import os
cpus = sorted(os.sched_getaffinity(0))
for k in range(0, len(cpus) - $PER_SLOT + 1, $PER_SLOT):
    print(','.join(map(str, cpus[k:k + $PER_SLOT])))"))
((${#CPUS[@]})) || bad_usage "-c $PER_SLOT: fewer than $PER_SLOT CPUs are permitted"
((SLOTS > ${#CPUS[@]})) && SLOTS=${#CPUS[@]}
((SLOTS > ${#TESTS[@]})) && SLOTS=${#TESTS[@]}

LOGS=${SLOWED_LOGS:-$BUILD/slowed}
rm -rf "$LOGS"
mkdir -p "$LOGS"
[[ $BUILD == /* ]] || BUILD=$PWD/$BUILD
export PYTHONPATH="$BUILD/python:$BUILD/test_modules"

# On SIGINT / SIGTERM: the slots end their tests (see run_slot) and report none as passed; then the
# spinners go.  `$!` too: the job started just before the signal may not be in its list yet.
SPINNERS=()
PIDS=()
stop_all() {
  trap '' INT TERM
  ((${#PIDS[@]})) && kill -TERM "${PIDS[@]}" 2>/dev/null
  [[ -n ${!:-} ]] && kill -TERM "$!" 2>/dev/null
  ((${#PIDS[@]})) && wait "${PIDS[@]}" 2>/dev/null
  ((${#SPINNERS[@]})) && kill "${SPINNERS[@]}" 2>/dev/null
  wait 2>/dev/null
  echo "stopped by SIG$1; logs in $LOGS" >&2
  exit "$2"
}
trap 'stop_all INT 130' INT
trap 'stop_all TERM 143' TERM

# The next test to run, taken by one slot at a time (a counter under a lock): a long file holds one
# slot while the others go on with the rest.
NEXT=$LOGS/.next
echo 0 > "$NEXT"
take_next() {
  local i
  {
    flock 9
    i=$(< "$NEXT")
    echo $((i + 1)) > "$NEXT"
  } 9< "$NEXT"
  echo "$i"
}

# Whether process $1 is there, and no zombie.
running_still() {
  local stat
  { read -r stat < "/proc/$1/stat"; } 2>/dev/null || return 1
  stat=${stat##*) }
  [[ ${stat%% *} != Z ]]
}

# Ends the process group test $1 leads: SIGTERM, SIGKILL to what is left 5 s later.
end_group() {
  local pid=$1 k
  kill -TERM -- "-$pid" "$pid" 2>/dev/null  # the pid too: it may not have left this group yet
  for ((k = 0; k < 50; k++)); do running_still "$pid" || break; sleep 0.1; done
  kill -KILL -- "-$pid" "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  for ((k = 0; k < 50; k++)); do kill -0 -- "-$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL -- "-$pid" 2>/dev/null
  return 0
}

# The summary of a run that ended with status $1, from its log $2: pytest's closing line (the last
# line that is not blank), or, for a test id that names nothing (pytest's usage error, 4, with its
# "not found" line), that no such test was found.
run_summary() {
  if (($1 == 4)) && grep -qE '^ERROR: (file or directory )?not found: ' "$2"; then
    echo "no such test found"
    return
  fi
  grep -v '^[[:space:]]*$' "$2" | tail -n 1
}

# one slot: its CPUs, BUSY spinners on each (started below), the tests it takes in turn, each in a
# process group of its own so that it ends with all it started.  On SIGINT / SIGTERM the slot ends its
# running test, reports it stopped and exits.
run_slot() {
  local cpu=${CPUS[$1]} i status=0 running='' stop=0 test='' log start=$SECONDS rc
  trap 'stop=1; [[ -n $running ]] && kill -TERM -- "-$running" "$running" 2>/dev/null' INT TERM
  while ((!stop)) && i=$(take_next) && ((i < ${#TESTS[@]})); do
    test=${TESTS[$i]} start=$SECONDS
    log=$LOGS/$(echo "$test" | tr '/:[]' '____').log
    ((stop)) && break
    "$PYTHON" -c 'import os, sys; os.setpgid(0, 0); os.execvp(sys.argv[1], sys.argv[1:])' \
      taskset -c "$cpu" "$PYTHON" -m pytest -p no:xdist -p no:cacheprovider -q "$test" < /dev/null > "$log" 2>&1 &
    running=$!
    ((stop)) && break
    wait "$running"
    rc=$?
    ((stop)) && break  # the signal came during the wait, which it ended: the test may still run
    running=''
    ((rc == 5)) && rc=0  # nothing collected (a node id deselected by its marks)
    printf '%-4s cpu %-5s %5ss  %s  (%s)\n' "$( ((rc)) && echo FAIL || echo ok)" "$cpu" $((SECONDS - start)) \
      "$test" "$(run_summary "$rc" "$log")"
    ((rc)) && status=1
  done
  if ((stop)); then
    if [[ -n $running ]]; then
      end_group "$running"
      printf '%-4s cpu %-5s %5ss  %s  (stopped)\n' STOP "$cpu" $((SECONDS - start)) "$test"
    fi
    exit 3
  fi
  return $status
}

# BUSY spinners on each CPU of each slot, each pinned to its CPU
for ((s = 0; s < SLOTS; s++)); do
  for cpu in ${CPUS[$s]//,/ }; do
    for ((k = 0; k < BUSY; k++)); do
      taskset -c "$cpu" "$PYTHON" -c 'while True: pass' < /dev/null > /dev/null 2>&1 &
      SPINNERS+=($!)
    done
  done
done

for ((s = 0; s < SLOTS; s++)); do
  run_slot "$s" &
  PIDS+=($!)
done
failed=0
for pid in "${PIDS[@]}"; do wait "$pid" || failed=1; done
trap '' INT TERM
kill "${SPINNERS[@]}" 2>/dev/null
wait 2>/dev/null
echo "logs in $LOGS"
exit $failed
