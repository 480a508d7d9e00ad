# Modules that no import has seen yet, for the growth cases: each is written
# into a folder of its own just before it is imported, and removed after.
import os
import shutil
import sys
import tempfile


def make_folder():
    return tempfile.mkdtemp(prefix="kezpy-bench-")


def remove_folder(folder):
    shutil.rmtree(folder, ignore_errors=True)


def write(folder, name):
    with open(os.path.join(folder, name + ".py"), "w") as source:
        source.write(f"value = {name!r}\n")
    # The folder's finder lists the folder once and trusts that list while
    # the folder's time stamp stays the same; a new file may not change it.
    finder = sys.path_importer_cache.get(folder)
    if finder is not None:
        finder.invalidate_caches()


def forget(folder, name):
    sys.modules.pop(name, None)
    os.remove(os.path.join(folder, name + ".py"))
