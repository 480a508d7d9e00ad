import platform


def greet(name):
    return f"Hello, {name}, from Python {platform.python_version()} inside the JVM"
