"""numpy arrays from Java: each PythonArray argument arrives as an ndarray.

Nothing here imports numpy; the library does, for the first array argument.
"""


def column_means(table):
    """The mean of each column, an ndarray: a PythonArray in Java."""
    return table.mean(axis=0)


def scale(levels, factor):
    """Scales the array in place; over a shared buffer, Java sees the change."""
    levels *= factor
