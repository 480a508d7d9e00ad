# The work of the pool cases, pure Python so that an isolated interpreter
# imports it as the main one does: the whole call's quote (kezbench.api takes
# it from here), a CPU-bound function whose loop count is calibrated at start,
# and a function that does nothing, for the cost of a call itself.
import time


def quote(request):
    """Answers a request of ten entries, five floats and five str, with two."""
    total = request["price"] * request["quantity"] * (1.0 - request["discount"])
    return {
        "total": total + request["shipping"] + request["tax"],
        "label": f"{request['customer']}, {request['city']} ({request['currency']})",
    }


def squares(n):
    """The sum of the squares of 0 to n - 1, one bytecode loop."""
    total = 0
    for i in range(n):
        total += i * i
    return total


def noop():
    pass


def calibrate(seconds):
    """The loop count (a multiple of 10) at which one squares() takes
    `seconds`, timed here in Python: scaled from 1000 by the time it took,
    and once more from there (the sum's ints grow with the count)."""
    n = 1000
    for _ in range(2):
        n = max(10, round(n * seconds / seconds_per_call(n, 100) / 10) * 10)
    return n


def seconds_per_call(n, calls):
    """The median over 9 runs of the seconds of one squares(n), timed here."""
    runs = []
    for _ in range(9):
        started = time.perf_counter()
        for _ in range(calls):
            squares(n)
        runs.append((time.perf_counter() - started) / calls)
    runs.sort()
    return runs[4]


CLAIMS = 0


def claim():
    """How many calls of claim() this interpreter has had, this one counted:
    1 for each thread of a round when every thread has an interpreter of its
    own."""
    global CLAIMS
    CLAIMS += 1
    return CLAIMS
