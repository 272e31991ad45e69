"""Operators of the package's estimators and transformers, one module per operator."""
