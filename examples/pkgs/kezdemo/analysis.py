def summarize(params, matrix):
    """Shows what Python received from Java and answers with a dict."""
    print(f"Python received params: {params!r}", flush=True)
    print(f"Python received matrix: {matrix!r}", flush=True)
    return {
        "name": params.get("name", ""),
        "row_sums": [float(sum(row)) for row in matrix],
        "total": float(sum(sum(row) for row in matrix)),
        "shape": {"rows": len(matrix), "longest": max((len(r) for r in matrix), default=0)},
        "scaled": [[v * params.get("iterations", 1) for v in row] for row in matrix],
        "verbose": params.get("verbose", False),
    }
