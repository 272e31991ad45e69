from ._engine import _get_context
