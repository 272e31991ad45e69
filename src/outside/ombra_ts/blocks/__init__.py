"""Building blocks of the data augmentation package."""
