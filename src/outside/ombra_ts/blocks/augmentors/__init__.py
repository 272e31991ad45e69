"""Augmentors: blocks whose transform returns a perturbed copy of a series table."""
