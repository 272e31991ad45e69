"""Object storage SDK: S3 extensions."""
