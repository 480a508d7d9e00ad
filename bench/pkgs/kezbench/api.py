# The module of the Java API cases (ulvo.kez.python.PythonModule), called
# through the API and through the hand-written native methods beside it.

# The whole call's function, shared with the pool cases.
from kezbench.work import quote  # noqa: F401

# Built once, at import: floats() hands back this same dict on every call, so
# that a call's cost is the call and the result's conversion alone.
FLOATS = {f"k{i}": i * 0.5 + 0.25 for i in range(100000)}


def take_matrix(matrix):
    return None


def floats():
    return FLOATS


# A kept object's method called with two keyword arguments, and the same
# work as a module-level function taking the same values positionally.
class Model:
    def predict(self, request, *, scale=1.0, offset=0.0):
        """quote's answer, its total scaled and offset."""
        total = request["price"] * request["quantity"] * (1.0 - request["discount"])
        return {
            "total": (total + request["shipping"] + request["tax"]) * scale + offset,
            "label": f"{request['customer']}, {request['city']} ({request['currency']})",
        }


def predict(request, scale=1.0, offset=0.0):
    """Model.predict as a function."""
    total = request["price"] * request["quantity"] * (1.0 - request["discount"])
    return {
        "total": (total + request["shipping"] + request["tax"]) * scale + offset,
        "label": f"{request['customer']}, {request['city']} ({request['currency']})",
    }


def round_trip(callback, x):
    """callback(x), a call back into Java; without a callback, what the
    callback of the cases answers: x doubled."""
    if callback is None:
        return x * 2.0
    return callback(x)


# The numpy cases, which pass ndarrays (and, to contrast, lists of lists):
# the argument back as it came, the length of its first extent (an ndarray's
# shape[0]), and an array kept from one call to be answered by the next.
# None imports numpy: the library does, for an array argument.
def same(a):
    return a


def first_extent(a):
    return len(a)


KEPT = None


def keep(a):
    global KEPT
    KEPT = a


def kept():
    return KEPT
