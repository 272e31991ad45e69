"""Set-up code that the tests of networks in child interpreters share."""


def sequence_autoencoder(rows):
    """The incident example's sequence autoencoder on two discrete fields: defines `M` (the model
    class), `descr` and `feed` (an input feed of `rows` sequences of 6 steps, tripled for the encoder
    and both decoders), in a temporary working directory (the per-epoch snapshots go there)."""
    return f"""
import importlib, os, tempfile
import numpy as np
folder = tempfile.TemporaryDirectory()
os.chdir(folder.name)
sam = importlib.import_module(
    "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline.sequence_autoencoder_model")
M = sam.sequence_autoencoder_model
descr = [("discrete", 5), ("discrete", 3)]
rng = np.random.RandomState(3)
feed = M.create_input_feed_list(descr, np.stack([rng.randint(0, k, ({rows}, 6)) for _, k in descr], axis=-1)) * 3
"""
