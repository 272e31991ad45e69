from ._forecaster import Forecaster
from ._classifier import Classifier
from ._pred_detect import PredAD
from ._deep_detect import DeepAD
