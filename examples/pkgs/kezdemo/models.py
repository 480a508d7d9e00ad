"""A small model that the demo keeps between calls through a handle."""


class Trend:
    """The slope of the last `window` values, by least squares."""

    def __init__(self, window=3):
        self.window = window
        self.fitted = 0

    def fit(self, values, *, weighted=False):
        recent = list(values)[-self.window:]
        n = len(recent)
        if n < 2:
            raise ValueError("need two values at least, got %d" % n)
        weights = list(range(1, n + 1)) if weighted else [1] * n
        total = sum(weights)
        mean_x = sum(w * x for w, x in zip(weights, range(n))) / total
        mean_y = sum(w * y for w, y in zip(weights, recent)) / total
        covariance = sum(w * (x - mean_x) * (y - mean_y) for w, x, y in zip(weights, range(n), recent))
        variance = sum(w * (x - mean_x) ** 2 for w, x in zip(weights, range(n)))
        self.fitted += 1
        return covariance / variance

    def __repr__(self):
        return "Trend(window=%d, fitted=%d)" % (self.window, self.fitted)


def forecast(values, steps=1, *, model=None):
    """The next `steps` values on the trend line of a Trend (a new one when none is given)."""
    model = model or Trend()
    slope = model.fit(values)
    last = list(values)[-1]
    return [last + slope * (i + 1) for i in range(steps)]


def convert(values, unit):
    """Each value through `unit`, a callable (a Java Function, say), with its rank."""
    converted = [unit(v) for v in values]
    ranks = sorted(range(len(converted)), key=converted.__getitem__)
    return tuple(converted), ranks
