from ._engine import _get_context
from .time_series import time_series
from .multi_time_series import multi_time_series
from ._others import builder
from . import forecasters
