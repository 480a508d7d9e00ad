# The module of the Java API cases (ulvo.kez.python.PythonModule), called
# through the API and through the hand-written native methods beside it.

# Built once, at import: floats() hands back this same dict on every call, so
# that a call's cost is the call and the result's conversion alone.
FLOATS = {f"k{i}": i * 0.5 + 0.25 for i in range(100000)}


def quote(request):
    """Answers a request of ten entries, five floats and five str, with two."""
    total = request["price"] * request["quantity"] * (1.0 - request["discount"])
    return {
        "total": total + request["shipping"] + request["tax"],
        "label": f"{request['customer']}, {request['city']} ({request['currency']})",
    }


def take_matrix(matrix):
    return None


def floats():
    return FLOATS
