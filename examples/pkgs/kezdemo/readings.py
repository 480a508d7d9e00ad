"""Statistics over sensor readings, called from plain Java (ApiDemo.java)."""
import statistics


class CalibrationError(ValueError):
    """The readings cannot be calibrated."""


def summarize(readings, sensors):
    """readings: a dict with "station", "unit", "samples" (floats) and "limit";
    sensors: one row of samples per sensor. Answers with a dict of statistics."""
    samples = readings["samples"]
    limit = readings.get("limit", float("inf"))
    return {
        "station": readings.get("station", ""),
        "unit": readings.get("unit", ""),
        "count": len(samples),
        "mean": statistics.mean(samples),
        "stdev": statistics.pstdev(samples),
        "range": [min(samples), max(samples)],
        "above_limit": sum(1 for value in samples if value > limit),
        "sensor_means": [statistics.mean(row) if row else 0.0 for row in sensors],
        "deviations": [[value - statistics.mean(row) for value in row] for row in sensors],
    }


def calibrate(readings, reference):
    """The samples scaled so that their mean is `reference`."""
    mean = statistics.mean(readings["samples"])
    if mean == 0.0:
        raise CalibrationError(f"the samples of {readings.get('station')!r} average 0.0: "
                               f"no scale gives a mean of {reference!r}")
    return [value * reference / mean for value in readings["samples"]]
