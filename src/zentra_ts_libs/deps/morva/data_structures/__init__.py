from .observations.BoundTimeSeries import BoundTimeSeries
from .observations.Observation import Observation
