"""Generator of the incident example's bundled data: the alert file, the incident workbook, the task
file and a small sequence autoencoder checkpoint trained with the package's own model on the feature
file that the alert feature runner writes from the alert file (the example's first step).

    PYTHONPATH=build/python python3 tests/.../make_incident_example.py <build dir>

writes into src/.../public_cloud_IA_pipeline/incident_example/ (rebuild afterwards to copy it)."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import pandas as pd

ROOT = Path(__file__).resolve().parents[7]
DATA = ROOT / "src/zentra_ts_libs/deps/morva/ml/causal_modeling/examples/public_cloud_IA_pipeline/incident_example"

# the example's settings, shared by the chain (scripts/incident-example.sh) and the chain test
TIME_RES, WIN, CELL, LAYERS, VERSION = 60, 8, 8, 1, "v4"
START = 1_614_556_800            # 2021-03-01 00:00 UTC
DAYS = 3
DCS = ["dal10", "wdc04"]
EVENTS = ["LinkDown", "HighLatency", "DiskFull", "CpuHigh", "PacketLoss", "FanFailure"]
INCIDENT_TEXTS = [
    "Storage latency high on {h} affecting block volumes",
    "Network link down on {h} customers report packet loss",
    "Disk full alarms on {h} backups failing",
    "High CPU on {h} api requests timing out",
    "Packet loss between {h} and core switch",
]


def alerts_and_incidents(rng):
    alerts, incidents = [], []
    n = 0

    def alert(t, dc, event, node):
        nonlocal n
        n += 1
        return {"id": f"al{n:05d}", "event": event, "severity": int(rng.integers(1, 6)),
                "resource": f"node{node}.rack{node % 4}.{dc}.net.eth{node % 2}", "datacenter": dc,
                "region": "us-south" if dc == "dal10" else "us-east", "service": [event.lower()],
                "text": f"{event} reported by node{node}", "updateTime": {"epoch_time": float(t)}}

    for dc in DCS:
        t = START + float(rng.uniform(0, 300))
        while t < START + DAYS * 86400:       # background: a few alerts an hour
            alerts.append(alert(t, dc, EVENTS[int(rng.integers(0, 3))], int(rng.integers(1, 30))))
            t += float(rng.exponential(400))
    for k in range(40):
        dc = DCS[k % 2]
        burst_end = START + 3600 * 3 + k * (DAYS * 86400 - 4 * 3600) / 40 + float(rng.uniform(-900, 900))
        node = int(rng.integers(1, 30))
        kind = k % len(INCIDENT_TEXTS)
        for _ in range(int(rng.integers(25, 40))):   # the burst before the incident
            alerts.append(alert(burst_end - float(rng.uniform(0, 3000)), dc, EVENTS[kind], node))
        opened = burst_end + float(rng.uniform(60, 600))
        incidents.append({
            "Outage Start": pd.Timestamp(opened - float(rng.uniform(300, 1800)), unit="s").floor("s"),
            "Opened Date": pd.Timestamp(opened, unit="s").floor("s"),
            "Configuration Item (CI)": f"ci-{dc}", "Incident Tribe": "infrastructure",
            "Incident Status": "Closed",
            "Incident Short Description": INCIDENT_TEXTS[kind].format(h=f"node{node}.{dc}"),
            "Incident Number": f"INC{1000 + k:07d}",
        })
    alerts.sort(key=lambda a: a["updateTime"]["epoch_time"])
    return alerts, incidents


def first_step(build, alertfn, work):
    """The example's first step: the alert feature runner's launcher on the alert file."""
    fof = work / "alerts.fof"
    fof.write_text(f"{alertfn}\n")
    subprocess.run([str(build / "bin" / "zentra-alert-features"), "-i", str(fof), "-o", str(work / "features.h5"),
                    "-t", str(TIME_RES), "-win", str(WIN), "-v", VERSION, "-tfield", "updateTime", "-s"],
                   check=True, cwd=work)
    return work / "features.h5"


def train(feafn, checkpoint_prefix):
    import h5py
    from zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline import (
        sequence_autoencoder_model as sam,
    )
    with h5py.File(feafn) as f:
        X = f["X_train"][()]
        descr = json.loads(f["X_train_descr"][()])
    np.random.seed(7)
    model = sam.sequence_autoencoder_model(WIN, descr, verbose=False)
    dnn, _ = model.get_model_graph("train", cell_size=CELL, checkpoint_path=str(checkpoint_prefix))
    feed = sam.sequence_autoencoder_model.create_input_feed_list(descr, X)
    dnn.fit(feed * 3, None, n_epoch=3, batch_size=256)
    return descr


def main(build):
    build = Path(build).resolve()
    rng = np.random.default_rng(2021)
    alerts, incidents = alerts_and_incidents(rng)
    if DATA.exists():
        shutil.rmtree(DATA)
    (DATA / "model").mkdir(parents=True)
    (DATA / "alerts.json").write_text(json.dumps(alerts))
    pd.DataFrame(incidents).to_excel(DATA / "incidents.xlsx", index=False, engine="openpyxl")
    (DATA / "tasks.txt").write_text("".join(f"{incidents[k]['Incident Number']} {DCS[k % 2]}\n"
                                            for k in (9, 22, 35)))
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        feafn = first_step(build, DATA / "alerts.json", work)
        descr = train(feafn, work / "checkpoints")
        for p in work.iterdir():
            if p.name.startswith("checkpoints-"):
                shutil.copy(p, DATA / "model" / p.name.replace(p.name.split(".")[0], "checkpoints"))
        shutil.copy(work / "features.h5.dicts.json", DATA / "model" / "trained.dicts.json")
        (DATA / "model" / "trained_descr.json").write_text(json.dumps(descr))
    print(f"wrote {DATA}: {len(alerts)} alerts, {len(incidents)} incidents")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
