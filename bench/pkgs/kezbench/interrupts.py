# What the interrupt latency cases stop from Java.


def spin(begun):
    """Says that it has begun (a Java callback), then loops in Python for ever."""
    begun()
    while True:
        pass
