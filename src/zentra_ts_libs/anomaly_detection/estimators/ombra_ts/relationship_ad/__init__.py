"""Relationship anomaly presets."""
