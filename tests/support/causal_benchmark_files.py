"""Seeded generators of small causal benchmark inputs: a service-log folder in the layout the
service-log dataset reads, and the bzip2-compressed pickles the event benchmark loaders read."""
import bz2
import json
import os
import pickle

import numpy as np
import pandas as pd

SERVICES = ("carts", "carts-db", "catalogue", "front-end", "orders", "orders-db", "payment", "queue-master",
            "shipping", "user", "user-db")
BASE_MS = 1588327800000  # 2020-05-01 10:10:00 UTC


def write_json_lines(path, records):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        for r in records:
            f.write(json.dumps(r) + "\n")


def service_log_folder(root, services=("orders", "carts"), events=6, width=3, test_width=20, seed=0,
                       extra_entries=(".DS_Store",)):
    """root/training_cv/<service>/logs.json and root/test/{the windowed log, the error table}.
    Event e of service s is at BASE_MS + 60000 e + (index of s); returns the records written."""
    rng = np.random.default_rng(seed)
    train = {}
    for k, s in enumerate(services):
        recs = [{"timestamp": BASE_MS + 60000 * e + k, "app": s,
                 "embeddings": [round(float(v), 6) for v in rng.normal(size=width)]} for e in range(events)]
        write_json_lines(os.path.join(root, "training_cv", s, "logs.json"), recs)
        train[s] = recs
    for name in extra_entries:
        with open(os.path.join(root, "training_cv", name), "w") as f:
            f.write("not a service")
    test = []
    for e in range(3):
        for s in list(services) + ["rabbitmq"]:
            test.append({"timestamp": BASE_MS + 1000 * e, "instance_id": s, "extra": 1,
                         "embeddings": [round(float(v), 6) for v in rng.normal(size=test_width)]})
    order = rng.permutation(len(test))
    test = [test[i] for i in order]
    write_json_lines(os.path.join(root, "test", "sockshop-combined-windowed-logs.json"), test)
    pd.DataFrame({"_ts": [300, 100, 200], "_app": ["orders", "carts", "user"], "msg": ["a", "b", "c"]}).to_csv(
        os.path.join(root, "test", "sock_shop_abnormal_error_logs.csv"), index=False)
    return train, test


def write_pickle_bz2(path, obj):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with bz2.open(path, "wb") as f:
        pickle.dump(obj, f)


def event_record(n, seed, types=(1, 2, 3)):
    rng = np.random.default_rng(seed)
    return np.sort(rng.uniform(0, 100, size=n)), rng.choice(types, size=n)


def benchmark_files(root, seed=0):
    """The four record files of the event benchmarks, small and seeded."""
    ts, et = event_record(12, seed)
    write_pickle_bz2(os.path.join(root, "Sparse5.pickle.bz2"),
                     [{"ts": list(ts), "et": list(et), "other": 1}, {"ts": ts[:4], "et": et[:4]}])
    ts, et = event_record(9, seed + 1)
    write_pickle_bz2(os.path.join(root, "Dense10.pickle.bz2"), {"temporalEvents": {"ts": ts, "etype": et}})
    ts, et = event_record(7, seed + 2)
    write_pickle_bz2(os.path.join(root, "cloud.pickle.bz2"), {"timestamp": ts, "eventtypes": et})
    ts, _ = event_record(5, seed + 3)
    write_pickle_bz2(os.path.join(root, "Brannoc_4K_subset.pickle.bz2"), {"timestamps": list(ts),
                                                                          "event_types": ["b", "a", "C", "a", "b"]})


def brannoc_table(seed=0):
    """A router-event table: window ends, rare types, letter case, missing cause or event types."""
    start, end = 1420070400000, 1435708800000
    rows = [(start, "Router", 1, 7)] + [(start + 1000 * i, "Router", 2, 7) for i in range(1, 10)]
    rows += [(start + 40, "Router", np.nan, 7)]  # a missing cause type passes: type 7 has 11 rows
    rows += [(end, "Router", 1, 8)] + [(start + 5000 * i, "Router", 1, 8) for i in range(1, 11)]  # 11 rows
    rows += [(start + 7000 * i, "Router", 1, 9) for i in range(1, 11)]  # 10 rows: dropped
    rows += [(end + 1, "Router", 1, 7), (start - 1, "Router", 1, 7)]  # outside the window
    rows += [(start + 10, "router", 1, 7), (start + 20, "Switch", 1, 7), (start + 30, "Router", 0, 7)]
    rows += [(start + 50, "Router", 1, np.nan)]  # a missing event type is never counted nor dropped
    rows += [(start + 3000, "Router", 2, 7)]  # a copy of row 3: dropped before counting
    frame = pd.DataFrame(rows, columns=["FIRSTOCCURRENCE", "ENTITYTYPE", "QUVACAUSETYPE", "EVENTID"])
    frame["NOTE"] = np.arange(len(frame))
    frame.loc[len(frame) - 1, "NOTE"] = frame.loc[3, "NOTE"]  # identical in every column to row 3
    rng = np.random.default_rng(seed)
    return frame.iloc[rng.permutation(len(frame))].set_index(pd.Index(np.arange(len(frame)) * 10))
