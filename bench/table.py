import glob
import json
import statistics
import sys


def key_of(name):
    kind, series, elements, side = name.split("/")[:4]
    return kind, series, int(elements), side


def load(build):
    """{(kind, series, elements, side): benchmark} from one build's results
    (medians of repetitions; ("repetitions",) + key for each repetition's
    own), and the keys in
    the order the program registers its cases."""
    found = {}
    with open(f"{build}/bench/results/cases.txt") as stream:
        order = [key_of(name) for name in stream.read().split()]
    results = f"{build}/bench/results"
    for path in [f"{results}/time.json", f"{results}/use.json"] + sorted(
            glob.glob(f"{results}/growth-*.json") + glob.glob(f"{results}/memory-*.json")):
        with open(path) as stream:
            for bench in json.load(stream)["benchmarks"]:
                aggregate = bench.get("aggregate_name")
                repeated = bench.get("repetitions", 1) > 1
                key = key_of(bench["run_name"])
                if aggregate is None and repeated:
                    found.setdefault(("repetitions",) + key, []).append(bench)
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


def cases(*kinds):
    """(kind, series, elements) of the kinds, in the order the program registers them."""
    seen = []
    for key in order:
        if key[0] in kinds and key[:3] not in seen:
            seen.append(key[:3])
    return seen


def counter(results, case, name):
    bench = results.get(case + ("paired",)) if results else None
    return None if bench is None else bench.get(name)


def ratio_with_spread(results, case, name):
    """The median ratio and, when there were repetitions, its median absolute
    deviation over them: a spread that one disturbed repetition does not
    swamp, as it does not move the median."""
    value = counter(results, case, name)
    repetitions = results.get(("repetitions",) + case + ("paired",), []) if results else []
    values = [bench[name] for bench in repetitions if name in bench]
    if value is None or len(values) < 2:
        return ratio_text(value)
    spread = statistics.median(abs(v - value) for v in values)
    return f"{value:.2f} ±{spread:.2f}"


def title(case):
    for key in (case + ("paired",), case + ("library",)):
        if key in main:
            return main[key].get("label", f"{case[1]} {case[2]}")
    return f"{case[1]} {case[2]}"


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


def paired_table(heading, kinds):
    """Each case's times and the ratios of times paired in one run."""
    header = ["case", "library", "reference", "library / reference", "library / floor"]
    if cached is not None:
        header += ["cached / reference", "cached / cached floor"]
    rows = []
    for case in cases(*kinds):
        row = [title(case),
               time_text(counter(main, case, "library")),
               time_text(counter(main, case, "reference")),
               ratio_with_spread(main, case, "library_over_reference"),
               ratio_with_spread(main, case, "library_over_floor")]
        if cached is not None:
            row += [ratio_with_spread(cached, case, "library_over_reference"),
                    ratio_with_spread(cached, case, "library_over_floor")]
        rows.append(row)
    if rows:
        print(heading)
        table(header, rows)
    return rows


paired_table("Time of one conversion, its result released (median of repetitions)", ["time"])

# Per element across sizes, to show that the cost grows linearly.
rows = []
sizes_of = {}
for kind, series, elements in cases("time"):
    sizes_of.setdefault(series, []).append(elements)
for series, sizes in sizes_of.items():
    if len(sizes) < 2:
        continue
    for elements in sorted(sizes):
        case = ("time", series, elements)
        row = [f"{series} at {elements:.0e}",
               time_text(counter(main, case, "library_per_element")),
               time_text(counter(main, case, "reference_per_element"))]
        if cached is not None:
            row.append(time_text(counter(cached, case, "library_per_element")))
        rows.append(row)
header = ["case", "library per element", "reference per element"]
if cached is not None:
    header.append("cached library per element")
print("Per element, across sizes")
table(header, rows)

# Peak resident memory of the large cases against what they produce.
rows = []
for case in cases("memory"):
    def value(results, side, field):
        bench = results.get(case + (side,)) if results else None
        return None if bench is None else bench.get(field)

    def size(v):
        return "-" if v is None else f"{v:.1f} B"
    row = [title(case),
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

print("elements: entries of a map or dict, numbers of a matrix, records for (f).\n"
      "Each ratio compares times paired in one run: every iteration converts the input once\n"
      "with each side, in rotating order; ± is its median absolute deviation over the\n"
      "repetitions.\n"
      "floor: the reference plus the work that the library's contract requires of it: a\n"
      "HashMap made by HashMap() and grown as entries come (the reference sizes its maps at\n"
      "once) and, in the default build only, the per-value class name through\n"
      "getClass().getName() for maps and the class and method lookups made anew for every\n"
      "value. The cached build tells a value's kind by its class and looks nothing up per\n"
      "value, so for maps its floor is the reference.")

print()
module_rows = paired_table(
    "Module import and whole uses: time of one call or use (median of repetitions)",
    ["use", "growth"])
if module_rows:
    print("create_py_module: of a module already loaded, standard output sent to /dev/null;\n"
          "reference: PyImport_ImportModule and the same three trace lines through std::cout.\n"
          "whole use: PyGILState_Ensure, create_py_module, a HashMap of 10 Integer, Double,\n"
          "String and Boolean values to a dict, a Python function's answer of 6 entries back to\n"
          "a HashMap, every reference and the lock released; on 16 threads the wall time over\n"
          "all uses. reference: the bare interpreter and hand-written JNI calls, the same trace\n"
          "lines. floor, for both: the reference plus the four search-path statements compiled\n"
          "once (PyEval_EvalCode in __main__) and, for a use, the converters' required per-value\n"
          "JNI work.")
    for results, build in ((main, "default"), (cached, "cached")):
        library = counter(results, ("use", "loader", 1), "library")
        floor = counter(results, ("use", "loader", 1), "floor")
        reference = counter(results, ("use", "loader", 1), "reference")
        if floor is not None and reference is not None:
            print(f"{build} build: the four statements compiled once cost "
                  f"{time_text(floor - reference)} a call (floor - reference);\n"
                  f"create_py_module spends {time_text(library - reference)} beyond the reference.")
    for kind, series, elements in cases("growth"):
        bench = main.get((kind, series, elements, "paired"), {})
        after_one, after_many = (bench.get(f"path_entries_after_{n}") for n in ("one", "many"))
        if after_one is not None and after_many is not None:
            print(f"new module: imported from a folder at the end of sys.path, which held "
                  f"{after_many:.0f} entries\nafter {elements:.0e} create_py_module calls and "
                  f"{after_one:.0f} after one (the reference).")
resets = [b for b in main.values() if "peak_was_reset" in b and not b["peak_was_reset"]]
if resets:
    print("note: VmHWM could not be reset; peaks include the input's own making")
