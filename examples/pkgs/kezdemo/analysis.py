def summarize(params, matrix):
    """Describes what Python received from Java."""
    lines = [f"params: {params!r}", f"matrix: {matrix!r}"]
    lines.append(f"row sums: {[sum(row) for row in matrix]}")
    return "\n".join(lines)
