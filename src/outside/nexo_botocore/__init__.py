"""Object storage SDK core: client configuration and errors."""
