"""The network configuration record."""
import pickle

import pytest

from zentra_ts_libs.deps.morva.ml.dl.config import Config

DOC = {"layers": [{"type": "LSTM", "units": 8}, {"type": "BidirectionalLSTM", "units": 4, "dropout": 0.2}],
       "attention_units": 5, "prediction_type": "attention"}


def test_filled_from_a_document():
    c = Config()
    assert len(c.layers) == 0 and "attention_units" not in c.configs
    assert c.from_json_dict(DOC) is None
    assert len(c.layers) == 2 and c.layers[1].type == "BidirectionalLSTM" and c.layers[1].units == 4
    assert c.layers[0].dropout is None and c.layers[0].recurrent_dropout is None and c.layers[1].dropout == 0.2
    assert "attention_units" in c.configs and c.configs["attention_units"] == 5 and "layers" not in c.configs
    c.from_json_dict({"layers": []})
    assert len(c.layers) == 0 and "attention_units" not in c.configs


def test_pickles_and_refuses_malformed_documents():
    c = Config()
    c.from_json_dict(DOC)
    back = pickle.loads(pickle.dumps(c))
    assert back.configs == c.configs and [(e.type, e.units) for e in back.layers] == [("LSTM", 8),
                                                                                      ("BidirectionalLSTM", 4)]
    c2 = Config()
    c2.from_json_dict({"layers": [{"units": 3}]})
    with pytest.raises(AttributeError):
        c2.layers[0].type
    for bad in ([1, 2], {"layers": 3}, {"layers": [5]}):
        with pytest.raises(TypeError):
            Config().from_json_dict(bad)


def test_head_settings_and_copies():
    import copy
    c = Config()
    assert (c.prediction_type, c.num_classes, c.num_features, c.prediction_length, c.distribution_buckets) == \
        (None,) * 5
    c.from_json_dict({"layers": [{"type": "LSTM", "units": 4}], "prediction_type": "value", "num_features": 3,
                      "prediction_length": 5})
    assert (c.prediction_type, c.num_features, c.prediction_length, c.num_classes) == ("value", 3, 5, None)
    for back in (copy.deepcopy(c), pickle.loads(pickle.dumps(c))):
        assert back is not c and back.layers[0] is not c.layers[0]
        assert (back.prediction_type, back.num_features, back.layers[0].units, back.layers[0].dropout) == \
            ("value", 3, 4, None)
    c.from_json_dict({"layers": []})
    assert c.prediction_type is None and c.num_features is None
