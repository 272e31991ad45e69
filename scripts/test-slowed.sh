#!/usr/bin/env bash
# Runs the tests whose outcome could depend on the machine's speed (time budgets, deadlines and
# time-outs, waits for other processes, counts of what a budget allowed) on CPUs shared five ways:
# each pytest process is pinned to one CPU beside four busy processes pinned to the same CPU, all
# started from this shell, so that they share one scheduling group and the tests get a fifth of
# their CPU (a test process and everything it starts).  Not part of CI: run it after a change to
# such a test, or to what it waits for.
#
#   scripts/test-slowed.sh                 # the listed tests, on up to 8 CPUs at once
#   scripts/test-slowed.sh -j 4 tests/test_readme.py tests/test_launchers.py::test_x
#
# Each slot (one CPU) takes the next test file (or node id) of the list when it is free; the log
# of every run is kept in build/slowed/.  Exits 1 when any run failed.
set -uo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-/usr/bin/python3}
BUILD=${BUILD:-build}
SLOTS=8
if [[ ${1:-} == -j ]]; then
  SLOTS=$2
  shift 2
fi

# The tests found to depend on the machine's speed, and those that wait with a budget of their own.
TESTS=(
  tests/test_readme.py
  tests/test_fuzz.py
  tests/test_protocol.py
  tests/test_launchers.py
  tests/test_interrupts.py
  tests/test_import_interrupts.py
  tests/test_signals_networks.py
  tests/test_worker_caps.py
  tests/test_worker_count_forms.py
  tests/test_threadpoolctl_beside.py
  tests/test_threads.py
  tests/test_nn_small_batch_threads.py
  tests/test_user_value_errors.py
  tests/test_restored_behaviours.py
  tests/deps/drell/auto/test_auto_classification.py
  tests/deps/drell/pipeline/execution_types/test_drell_single_node_search.py
  tests/deps/drell/pipeline/execution_types/test_other_backends.py
  tests/deps/drell/pipeline/execution_types/test_search_members.py
  tests/deps/drell/pipeline/execution_types/test_single_node_search_log.py
  tests/deps/drell/pipeline/test_anomaly_search_pipeline.py
  tests/deps/drell/pipeline/test_failure_pattern_mining.py
  tests/deps/drell/pipeline/test_search_pipeline_core.py
  tests/deps/drell/time_series/models/test_difference_ensembler_model.py
  tests/deps/drell/time_series/test_anomaly_job.py
  tests/deps/drell/time_series/test_anomaly_run_driver.py
  tests/deps/drell/time_series/utils/test_prediction_detector_catalog.py
  tests/deps/drell/time_series/utils/test_lookback.py
  tests/drell/estimators/regression/test_ensemble_regression.py
  tests/drell/estimators/regression/test_prediction_interval_estimation.py
  tests/drell/estimators/time_series/models/test_flatten_ensemble_estimators.py
  tests/drell/estimators/time_series/models/test_flatten_window_step.py
  tests/drell/estimators/utils/test_time_series.py
  tests/drell/joint_optimizers/auto/test_automatic_regression.py
  tests/drell/joint_optimizers/auto/test_automatic_search_base.py
  tests/fenna/test_operator_modules.py
)
(($#)) && TESTS=("$@")

CPUS=()
while read -r cpu; do CPUS+=("$cpu"); done < <("$PYTHON" -c 'import os; print(*sorted(os.sched_getaffinity(0)), sep="\n")')
((SLOTS > ${#CPUS[@]})) && SLOTS=${#CPUS[@]}
((SLOTS > ${#TESTS[@]})) && SLOTS=${#TESTS[@]}

LOGS=$BUILD/slowed
rm -rf "$LOGS"
mkdir -p "$LOGS"
export PYTHONPATH="$PWD/$BUILD/python:$PWD/$BUILD/test_modules"

SPINNERS=()
stop_spinners() { ((${#SPINNERS[@]})) && kill "${SPINNERS[@]}" 2>/dev/null; wait 2>/dev/null; }
trap 'stop_spinners; exit 130' INT
trap 'stop_spinners; exit 143' TERM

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

# one slot: its CPU, four spinners on it (started below), the tests it takes in turn
run_slot() {
  local cpu=${CPUS[$1]} i status=0
  while i=$(take_next) && ((i < ${#TESTS[@]})); do
    local test=${TESTS[$i]} log start=$SECONDS rc
    log=$LOGS/$(echo "$test" | tr '/:[]' '____').log
    taskset -c "$cpu" "$PYTHON" -m pytest -p no:xdist -p no:cacheprovider -q "$test" > "$log" 2>&1
    rc=$?
    ((rc == 5)) && rc=0  # nothing collected (a node id deselected by its marks)
    printf '%-4s cpu %-3s %5ss  %s  (%s)\n' "$( ((rc)) && echo FAIL || echo ok)" "$cpu" $((SECONDS - start)) \
      "$test" "$(tail -n 1 "$log")"
    ((rc)) && status=1
  done
  return $status
}

for ((s = 0; s < SLOTS; s++)); do
  for _ in 1 2 3 4; do
    taskset -c "${CPUS[$s]}" "$PYTHON" -c 'while True: pass' &
    SPINNERS+=($!)
  done
done

PIDS=()
for ((s = 0; s < SLOTS; s++)); do
  run_slot "$s" &
  PIDS+=($!)
done
failed=0
for pid in "${PIDS[@]}"; do wait "$pid" || failed=1; done
stop_spinners
echo "logs in $LOGS"
exit $failed
