from ._forecaster import Forecaster
from ._classifier import Classifier
