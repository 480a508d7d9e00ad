import glob
import json
import sys


def key_of(name):
    kind, series, elements, side = name.split("/")[:4]
    return kind, series, int(elements), side


def load(build):
    """{(kind, series, elements, side): benchmark} from one build's results
    (medians of repetitions; ("cv",) + key for their spread), and the keys in
    the order the program registers its cases."""
    found = {}
    with open(f"{build}/bench/results/cases.txt") as stream:
        order = [key_of(name) for name in stream.read().split()]
    for path in [f"{build}/bench/results/time.json"] + sorted(
            glob.glob(f"{build}/bench/results/memory-*.json")):
        with open(path) as stream:
            for bench in json.load(stream)["benchmarks"]:
                aggregate = bench.get("aggregate_name")
                repeated = bench.get("repetitions", 1) > 1
                key = key_of(bench["run_name"])
                if aggregate == "cv":
                    found[("cv",) + key] = bench
                elif aggregate == "median" or not repeated:
                    found[key] = bench
    return found, order


builds = [load(build) for build in sys.argv[1:]]
main, order = builds[0]
cached = builds[1][0] if len(builds) > 1 else None


def time_text(value):
    if value is None:
        return "-"
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if value >= scale or unit == "ns":
            return f"{value / scale:.3g} {unit}"


def ratio_text(value):
    return "-" if value is None else f"{value:.2f}"


def cases(kind):
    """(series, elements) of a kind, in the order the program registers them."""
    seen = []
    for key in order:
        if key[0] == kind and key[1:3] not in seen:
            seen.append(key[1:3])
    return seen


def counter(results, series, elements, name):
    bench = results.get(("time", series, elements, "paired")) if results else None
    return None if bench is None else bench.get(name)


def title(series, elements):
    for key in (("time", series, elements, "paired"), ("memory", series, elements, "library")):
        if key in main:
            return main[key].get("label", f"{series} {elements}")
    return f"{series} {elements}"


def table(header, rows):
    widths = [max([len(h)] + [len(r[i]) for r in rows]) for i, h in enumerate(header)]

    def line(row):
        return " | ".join([row[0].ljust(widths[0])] +
                          [c.rjust(w) for c, w in zip(row[1:], widths[1:])]).rstrip()
    print(line(header))
    print("-+-".join("-" * w for w in widths))
    for row in rows:
        print(line(row))
    print()


# Time of each case, and the ratios of times paired in one run.
header = ["case", "library", "reference", "library / reference", "floor / reference"]
if cached is not None:
    header += ["cached / reference", "cached floor / reference"]
rows = []
for series, elements in cases("time"):
    row = [title(series, elements),
           time_text(counter(main, series, elements, "library")),
           time_text(counter(main, series, elements, "reference")),
           ratio_text(counter(main, series, elements, "library_over_reference")),
           ratio_text(counter(main, series, elements, "floor_over_reference"))]
    if cached is not None:
        row += [ratio_text(counter(cached, series, elements, "library_over_reference")),
                ratio_text(counter(cached, series, elements, "floor_over_reference"))]
    rows.append(row)
print("Time of one conversion, its result released (median of repetitions)")
table(header, rows)

# Per element across sizes, to show that the cost grows linearly.
rows = []
sizes_of = {}
for series, elements in cases("time"):
    sizes_of.setdefault(series, []).append(elements)
for series, sizes in sizes_of.items():
    if len(sizes) < 2:
        continue
    for elements in sorted(sizes):
        row = [f"{series} at {elements:.0e}",
               time_text(counter(main, series, elements, "library_per_element")),
               time_text(counter(main, series, elements, "reference_per_element"))]
        if cached is not None:
            row.append(time_text(counter(cached, series, elements, "library_per_element")))
        rows.append(row)
header = ["case", "library per element", "reference per element"]
if cached is not None:
    header.append("cached library per element")
print("Per element, across sizes")
table(header, rows)

# Peak resident memory of the large cases against what they produce.
rows = []
for series, elements in cases("memory"):
    def value(results, side, field):
        bench = results.get(("memory", series, elements, side)) if results else None
        return None if bench is None else bench.get(field)

    def size(v):
        return "-" if v is None else f"{v:.1f} B"
    row = [title(series, elements),
           size(value(main, "library", "result_bytes_per_element")),
           size(value(main, "library", "peak_bytes_per_element")),
           size(value(main, "reference", "peak_bytes_per_element"))]
    if cached is not None:
        row.append(size(value(cached, "library", "peak_bytes_per_element")))
    rows.append(row)
header = ["case", "result per element", "library peak growth", "reference peak growth"]
if cached is not None:
    header.append("cached library peak growth")
print("Memory of one conversion in a process of its own (bytes per element)")
table(header, rows)

spreads = []
for (results, _), build in zip(builds, sys.argv[1:]):
    for key, bench in results.items():
        if key[0] == "cv" and "library_over_reference" in bench:
            spreads.append((bench["library_over_reference"], f"{build}: {key[2]}/{key[3]}"))
if spreads:
    worst = max(spreads)
    print(f"largest spread of a ratio over the repetitions (coefficient of variation): "
          f"{worst[0] * 100:.0f}% ({worst[1]})")
print("elements: entries of a map or dict, numbers of a matrix, records for (f).\n"
      "Each ratio compares times paired in one run: every iteration converts the input once\n"
      "with each side, in rotating order. floor: the reference plus the JNI work that the\n"
      "library must do per value (the class name through getClass().getName() for maps; in\n"
      "the default build also the lookups made anew for every value).")
resets = [b for b in main.values() if "peak_was_reset" in b and not b["peak_was_reset"]]
if resets:
    print("note: VmHWM could not be reset; peaks include the input's own making")
