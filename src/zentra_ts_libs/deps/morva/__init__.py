from ._engine import _get_context
from .time_series import time_series
from . import forecasters
