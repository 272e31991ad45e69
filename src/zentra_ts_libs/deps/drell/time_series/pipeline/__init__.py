from ._forecaster import Forecaster
from ._classifier import Classifier
from ._window_detect import WindowAD
from ._pred_detect import PredAD
from ._deep_detect import DeepAD
from ._reconstruct_detect import ReconstructAD
from ._relationship_detect import RelationshipAD
