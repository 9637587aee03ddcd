"""A stand-in for NumPy, for testing how fitkern's import reacts to a NumPy
whose C array interface it cannot bind. Nothing here is NumPy."""
