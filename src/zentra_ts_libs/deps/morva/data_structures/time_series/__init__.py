from . import TimeSeries
