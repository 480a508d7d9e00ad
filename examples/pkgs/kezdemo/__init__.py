"""The demo's Python package; KEZ_PKGS points at the directory holding it."""
