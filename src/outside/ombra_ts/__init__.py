"""Data augmentation blocks."""
