#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks use.
# Idempotent: returns at once when everything is present; runs `apt-get update`
# only when something is missing (a new machine has stale package lists).
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache git
  # C++ libraries
  pybind11-dev libeigen3-dev libboost-dev libgtest-dev libgmock-dev libbenchmark-dev
  # LibTorch: the neural networks the system defines
  libtorch-dev
  # interpreter and the Python libraries the system calls
  python3 python3-dev python3-pybind11 python3-numpy python3-scipy python3-sklearn
  python3-pandas python3-statsmodels python3-joblib python3-dateutil python3-packaging
  python3-xgboost python3-pywt python3-sympy python3-imblearn
  python3-threadpoolctl
  # the BLAS of numpy, SciPy and LibTorch (the alternatives system makes it theirs)
  libopenblas0-pthread
  # object storage (the SDK layer of src/outside), package downloads and analyst plots
  python3-boto3 python3-botocore python3-requests python3-matplotlib python3-networkx
  # tokenizer of the alert texts and the alert feature files of the incident example
  python3-nltk python3-h5py python3-openpyxl
  # heat maps and the default theme of the Hawkes report figures
  python3-seaborn
  # notebook display and tree drawings of the KPI reports
  python3-ipython python3-pydotplus
  # causal graph exports (the Python package only: nothing is rendered)
  python3-graphviz
  # tests
  python3-pytest python3-pytest-xdist
  # tests: the native stacks of a child that did not stop on a signal in time
  gdb
  # draft-4 checks of the operator schema documents
  python3-jsonschema
  # benchmarks: the compiled-loop peer of the discord search and of the matrix-profile benchmark
  python3-numba
  # PyTorch for the parity tests and the benchmark peer of the neural layer
  python3-torch
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# Another apt-get or a system update may hold the package manager's locks (two `make` at once on a
# new machine, say): every apt-get waits for them, up to LOCK_WAIT seconds, instead of failing at
# once.  apt-get waits for the dpkg locks itself (DPkg::Lock::Timeout); for the others (the package
# lists' lock of `apt-get update`, the download cache's) it is run again every 5 s while it fails
# for want of a lock.
LOCK_WAIT=600
apt_get() {
  local log status start=$SECONDS
  log=$(mktemp)
  while true; do
    status=0
    $SUDO apt-get -o DPkg::Lock::Timeout=$LOCK_WAIT "$@" 2>&1 | tee "$log" || status=$?
    if [ "$status" -ne 0 ] && grep -q -e "Could not get lock" -e "Unable to lock" "$log" \
        && [ $((SECONDS - start)) -lt $LOCK_WAIT ]; then
      echo "waiting for the package manager's lock"
      sleep 5
      continue
    fi
    rm -f "$log"
    return "$status"
  done
}

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt_get update -q
apt_get install -y -q --no-install-recommends "${missing[@]}"
