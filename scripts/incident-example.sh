#!/usr/bin/env bash
# The incident example end to end on the bundled data:
#   scripts/incident-example.sh <build dir> <work dir>
# alert features -> model package -> embedding cache (one partition per data centre) ->
# incident runner (one result file per task) -> summary.  The work directory is made anew.
set -euo pipefail
BUILD=$(cd "$1" && pwd)
WORK=$2
BIN=$BUILD/bin
DATA=$BUILD/python/zentra_ts_libs/deps/morva/ml/causal_modeling/examples/public_cloud_IA_pipeline/incident_example

rm -rf "$WORK"
mkdir -p "$WORK"
cd "$WORK"
echo "$DATA/alerts.json" > alerts.fof

echo "== 1/4 alert features"
"$BIN/zentra-alert-features" -i alerts.fof -o features.h5 -t 60 -win 8 -v v4 -tfield updateTime -s > features.log
echo "== 2/4 model package"
"$BIN/zentra-embedder-packaging" -packdir pkg -feafn features.h5 -modelfn "$DATA/model/checkpoints" \
    -num_layers 1 -cell_size 8 -l2_weight 0.0 -encoder_version v4 -time_resolution 60 \
    -dicts_fn features.h5.dicts.json -timefield updateTime > packaging.log
echo "== 3/4 embedding cache"
"$BIN/zentra-embedding-cache" -i "$DATA/alerts.json" -o cache.pkl -config pkg/config.json \
    -filters "datacenter:dal10,datacenter:wdc04" -s > cache.log
echo "== 4/4 incident runner"
"$BIN/zentra-incident-runner" -taskfn "$DATA/tasks.txt" -outdir results -incfn "$DATA/incidents.xlsx" \
    -alertfn "$DATA/alerts.json" -cachefn cache.pkl -packdir pkg --alert-winlen 1 > runner.log
echo
"$BIN/zentra-incident-summary" results
