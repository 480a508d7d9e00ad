import glob
import json
import os
import statistics
import sys


def key_of(name):
    """(kind, series, elements, side) of a benchmark's name; a series may have
    two parts (api/array/round_trip/1000000/paired: series array/round_trip)."""
    parts = name.split("/")
    if not parts[2].isdigit():
        parts[1:3] = [parts[1] + "/" + parts[2]]
    kind, series, elements, side = parts[:4]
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
    # A run of some groups alone (KEZPY_BENCH_ONLY) leaves the others' files out.
    for path in [f"{results}/{name}.json" for name in ("time", "use", "api", "pool", "pool-lifecycle", "interrupt")
                 if os.path.exists(f"{results}/{name}.json")] + sorted(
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
if rows:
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
if rows:
    print("Memory of one conversion in a process of its own (bytes per element)")
    table(header, rows)

if cases("time"):
    print("elements: entries of a map or dict, numbers of a matrix, records for (f).\n"
          "Each ratio compares times paired in one run: every iteration converts the input once\n"
          "with each side, in rotating order; ± is its median absolute deviation over the\n"
          "repetitions.\n"
          "floor: the reference plus the work that the library's contract requires of it: a\n"
          "HashMap made by HashMap() and grown as entries come (the reference sizes its maps at\n"
          "once) and, in the lookup build only, the per-value class name through\n"
          "getClass().getName() for maps and the class and method lookups made anew for every\n"
          "value. The cached build tells a value's kind by its class and looks nothing up per\n"
          "value, so for maps its floor is the reference, an iterator walk. Its helper class\n"
          "moves a whole map, dict chunk or run of short rows per JNI call, below the JNI-only\n"
          "limits below (a field walk, a presized map); the pure-Python limit bounds it.")
    print()

# Each build's library time over the limits timed beside it in its own run.
limit_titles = {"field_walk": "field walk", "pure_python": "pure Python",
                "presized_map": "presized map"}


def limits_of(results, case):
    bench = results.get(case + ("paired",)) if results else None
    prefix = "library_over_"
    return [] if bench is None else [
        name[len(prefix):] for name in bench
        if name.startswith(prefix) and name[len(prefix):] not in ("reference", "floor")]


rows = []
for case in cases("time"):
    for index, limit in enumerate(limits_of(main, case)):
        row = [title(case) if index == 0 else "", limit_titles.get(limit, limit),
               time_text(counter(main, case, limit)),
               ratio_with_spread(main, case, "library_over_" + limit)]
        if cached is not None:
            row += [time_text(counter(cached, case, limit)),
                    ratio_with_spread(cached, case, "library_over_" + limit)]
        rows.append(row)
if rows:
    header = ["case", "limit", "limit time", "library / limit"]
    if cached is not None:
        header += ["cached run's limit time", "cached / limit"]
    print("Beside the limits: the library's time over each limit's, paired in the same run "
          "(median of\nrepetitions)")
    table(header, rows)
    print("field walk: the map read through its own fields by JNI field ids (HashMap: the table\n"
          "bucket by bucket along each node's next; LinkedHashMap: head, then each entry's\n"
          "after), each node's key and value, Integer and Double read by their value field, one\n"
          "local frame per 64 entries, no call into Java per entry and no check for a change.\n"
          "pure Python: the same dict or lists made from C data with no JNI at all (keys and\n"
          "texts from their UTF-16 units, numbers from C numbers, rows from a C copy).\n"
          "presized map: each HashMap made by HashMap(int) at max(16, ceil(n / 0.75)), floats\n"
          "boxed by Double.valueOf, one local frame per 64 values. Dicts of the limits are\n"
          "presized and they run with the cyclic collector paused, as the library does.")

print()
module_rows = paired_table(
    "Module import and whole uses: time of one call or use (median of repetitions)",
    ["use", "growth"])
if module_rows:
    print("create_py_module: of a module already loaded, standard output sent to /dev/null;\n"
          "reference: PyImport_ImportModule and the same three trace lines through std::cout,\n"
          "each written whole in one unformatted write and flushed (the address formatted by hand).\n"
          "whole use: PyGILState_Ensure, create_py_module, a HashMap of 10 Integer, Double,\n"
          "String and Boolean values to a dict, a Python function's answer of 6 entries back to\n"
          "a HashMap, every reference and the lock released; on 16 threads the wall time over\n"
          "all uses. reference: the bare interpreter and hand-written JNI calls, the same trace\n"
          "lines. floor, for both: the reference plus the four search-path statements compiled\n"
          "once (PyEval_EvalCode in __main__) and, for a use, the converters' required per-value\n"
          "JNI work.")
    for results, build in ((main, "lookup"), (cached, "cached")):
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


# The Java API beside its hand-written floors.
def measured(results, case, name):
    bench = results.get(case + ("measured",)) if results else None
    return None if bench is None else bench.get(name)


def rate_text(value):
    return "-" if value is None else f"{value / 1000:.1f}k"


def over(a, b):
    return None if a is None or b is None or b == 0 else a / b


def difference_text(a, b):
    """a - b as a time with its sign; "-" when either is missing."""
    if a is None or b is None:
        return "-"
    return ("+" if a >= b else "-") + time_text(abs(a - b))


api_builds = [(main, "")] + ([(cached, "cached ")] if cached is not None else [])
rows = []
three_way_series = ("method", "callback")
for case in [c for c in cases("api") if c[1] not in ("threads", "handoff") + three_way_series
             and not c[1].startswith("array/")]:
    row = [title(case)]
    for results, _ in api_builds:
        row += [time_text(counter(results, case, "api")),
                time_text(counter(results, case, "floor")),
                ratio_with_spread(results, case, "api_over_floor")]
    rows.append(row)
if rows:
    header = ["case"]
    for _, build in api_builds:
        header += [f"{build}API", f"{build}floor", f"{build}API / floor"]
    print("Java API: PythonModule.call from a Java loop beside a hand-written native method, "
          "time per call\n(median of repetitions)")
    table(header, rows)

thread_cases = [c for c in cases("api") if c[1] == "threads"]
if thread_cases:
    rows = []
    for results, build in api_builds:
        for case in thread_cases:
            one = ("api", "threads", 1)
            rows.append([build.strip() or "lookup", f"{case[2]}",
                         rate_text(counter(results, case, "api_calls_per_second")),
                         rate_text(counter(results, case, "floor_calls_per_second")),
                         ratio_with_spread(results, case, "api_over_floor"),
                         ratio_text(over(counter(results, case, "api_calls_per_second"),
                                         counter(results, one, "api_calls_per_second"))),
                         ratio_text(over(counter(results, case, "floor_calls_per_second"),
                                         counter(results, one, "floor_calls_per_second")))])
    print("Java API: the whole call on Java platform threads calling at once, throughput over "
          "each round's\nwall time (median of repetitions)")
    table(["build", "threads", "API calls/s", "floor calls/s", "API / floor time", "API vs 1 thread",
           "floor vs 1 thread"], rows)

handoff_cases = [c for c in cases("api") if c[1] == "handoff"]
if handoff_cases:
    rows = []
    for results, build in api_builds:
        for case in handoff_cases:
            per_call = measured(results, case, "handoffs_per_call")
            rows.append([build.strip() or "lookup", f"{case[2]}",
                         time_text(measured(results, case, "handoff_seconds")),
                         "-" if per_call is None else f"{1000 * per_call:.2f}",
                         time_text(measured(results, case, "wait_seconds_per_call"))])
    print("Interpreter lock hand-off between the Java threads of the floor's whole call "
          "(median of repetitions)")
    table(["build", "threads", "hand-off", "hand-offs per 1000 calls", "wait per call"], rows)

if cases("api"):
    print("API: ulvo.kez.python.PythonModule.call, its natives taking the lock with the calling\n"
          "thread's kept state. floor: the same use written by hand as a native method (JNI,\n"
          "RegisterNatives) over the exported functions: a thread state kept per thread\n"
          "(PyEval_RestoreThread and PyEval_SaveThread per call), the module imported once with\n"
          "create_py_module, ConvertJhmapToPydict, PyObject_CallMethod, ConvertPydictToJhmap;\n"
          "for the matrix, ConvertJdarrToPydarr and the list released; for the prebuilt dict,\n"
          "ConvertPydictToJhmap of it. Both sides are called by the same kind of Java loop.\n"
          "whole call: a HashMap of 5 Double and 5 String values to a Python function that\n"
          "answers with a dict of 2, back as a HashMap. On threads: 400 calls per thread per\n"
          "round; \"vs 1 thread\": throughput over the 1-thread throughput of the same run.\n"
          "hand-off: from one thread's release of the lock to its taking by another thread that\n"
          "had asked for it before that release, timed inside the floor; wait per call: from\n"
          "asking for the lock to holding it. Few hand-offs per call: a releasing thread mostly\n"
          "takes the lock again at once, and a waiting one gets it when its wait has lasted the\n"
          "switch interval (sys.getswitchinterval()).")
    for results, build in api_builds:
        many = counter(results, ("api", "threads", 16), "api_calls_per_second")
        one = counter(results, ("api", "threads", 1), "api_calls_per_second")
        floor_many = counter(results, ("api", "threads", 16), "floor_calls_per_second")
        floor_one = counter(results, ("api", "threads", 1), "floor_calls_per_second")
        if many is not None and one is not None:
            print(f"{build or 'lookup '}build: 16-thread throughput over 1-thread: API "
                  f"{ratio_text(over(many, one))}, floor {ratio_text(over(floor_many, floor_one))}")

# Uses timed three ways: the API's, PythonModule.call without what the use
# adds, and the floor of the API's use.
three_way_cases = [c for c in cases("api") if c[1] in three_way_series]
if three_way_cases:
    rows = []
    for case in three_way_cases:
        for index, (results, build) in enumerate(api_builds):
            rows.append([title(case) if index == 0 else "", build.strip() or "lookup",
                         time_text(counter(results, case, "api")),
                         time_text(counter(results, case, "call")),
                         time_text(counter(results, case, "floor")),
                         ratio_with_spread(results, case, "api_over_call"),
                         ratio_with_spread(results, case, "api_over_floor")])
    print()
    print("Java API: a method call with keyword arguments and a callback's round trip, beside\n"
          "PythonModule.call and a hand-written floor, time per call (median of repetitions)")
    table(["case", "build", "API", "PythonModule.call", "floor", "API / call", "API / floor"], rows)
    print("kept object's method: model.callWithKeywords(\"predict\", {scale, offset}, request) on\n"
          "a handle of a kezbench.api.Model, the whole call's map of 10 in, a dict of 2 back;\n"
          "PythonModule.call: module.call(\"predict\", request, scale, offset), a module-level\n"
          "function of the same body taking the same values positionally; floor: the bound\n"
          "method kept, ConvertJhmapToPydict, a dict of the two keywords made from two doubles,\n"
          "PyObject_Call, ConvertPydictToJhmap.\n"
          "callback's round trip: module.call(\"round_trip\", callback, 2.0), Python calling the\n"
          "PythonCallback once with the float and answering its result (the float doubled);\n"
          "PythonModule.call: the same function with None for the callback, doubling the float\n"
          "itself; floor: a native method that makes a C function (PyCFunction_New, its self a\n"
          "capsule of a global reference to the callback) and calls round_trip with it, the C\n"
          "function boxing the float (Double.valueOf, in an Object[1]) and calling\n"
          "PythonCallback.call between PyEval_SaveThread and PyEval_RestoreThread, the Double\n"
          "read by its value field, the answer boxed back; in the lookup build, as the library,\n"
          "it looks Double's members up at each use and reads the answer by its class name\n"
          "(getClass().getName()) and doubleValue.")


# numpy arrays through the API, each beside its own reference.
def skipped(results, case):
    """The message of a case that was skipped (numpy cannot be imported)."""
    key = case + ("paired",)
    for bench in [results.get(key)] + results.get(("repetitions",) + key, []):
        if bench is not None and bench.get("error_occurred"):
            return bench.get("error_message", "skipped")
    return None


array_cases = [c for c in cases("api") if c[1].startswith("array/")]
if array_cases:
    rows = []
    notes = set()
    for case in array_cases:
        what, _, reference = title(case).partition(" | ")
        for index, (results, build) in enumerate(api_builds):
            message = skipped(results, case)
            if message is not None:
                notes.add(message)
            rows.append([what if index == 0 else "", reference if index == 0 else "",
                         build.strip() or "lookup",
                         time_text(counter(results, case, "api")),
                         time_text(counter(results, case, "reference")),
                         ratio_with_spread(results, case, "api_over_reference")])
    print()
    print("Java API: numpy arrays (PythonArray), each beside a reference measured in the same run,\n"
          "time per call (median of repetitions)")
    table(["case", "reference", "build", "API", "reference", "API / reference"], rows)
    for message in sorted(notes):
        print(f"skipped: {message}")
    print("round trip: module.call(\"same\", PythonArray.of(rows)) of a double[1000][1000], the\n"
          "Python function answering the ndarray it got: the rows copied into a new ndarray, the\n"
          "ndarray copied into a new double[] of a PythonArray (which the JVM zeroes first); the\n"
          "reference copies 8 MB twice with memcpy, the second copy from the first, into buffers\n"
          "made once. Its halves, each beside one memcpy: the rows in with len() back, and an\n"
          "ndarray kept in Python (kezbench.api.kept()) back as a PythonArray. copyInto: the round\n"
          "trip with the result as a handle, its elements copied into a double[] made once\n"
          "(PythonObject.copyInto), the handle closed: no Java array made. list of lists: the\n"
          "double[][] passed as it is, a list of 1000 lists of floats, which the function answers\n"
          "unchanged, back as a Double[][] (the path without numpy), beside the array round trip.\n"
          "shared: module.call(\"first_extent\", PythonArray.shared(buffer, ...)), an ndarray over\n"
          "the direct buffer's memory, no copy, len() back; the reference calls the same function\n"
          "with a double[1], a list of one float.")
    for results, build in api_builds:
        large = counter(results, ("api", "array/shared", 1000000), "api")
        small = counter(results, ("api", "array/shared", 1000), "api")
        if large is not None and small is not None:
            print(f"{build or 'lookup '}build: a shared 8 MB buffer's call over an 8 KB one's: "
                  f"{ratio_text(over(large, small))}")


# PythonPool beside the main interpreter, for every build on the command line
# (`bench/table.py <build>...` puts builds of several CPythons side by side),
# each named by what its pool cases say of it.
def build_name(results):
    facts = next((b for k, b in results.items() if k[0] == "pool" and "python_hex" in b), None)
    if facts is None:
        return None
    version = int(facts["python_hex"])
    python = f"{version >> 24}.{(version >> 16) & 0xff}.{(version >> 8) & 0xff}"
    lookups = "cached" if facts.get("cached_lookups") else "lookup"
    mode = "parallel" if facts.get("parallel") else "serial"
    return f"{python} {lookups}, {mode}"


def machine_of(build):
    try:
        with open(f"{build}/bench/results/machine.txt") as stream:
            return " ".join(stream.read().split()).replace(" ;", ";")
    except OSError:
        return None


pool_builds = [(results, build_name(results), path)
               for (results, _), path in zip(builds, sys.argv[1:]) if build_name(results)]
pool_series = [("quote", "map of 10"), ("squares", "squares(n)"), ("noop", "noop()")]


def pool_counter(results, series, threads, name):
    return counter(results, ("pool", series, threads), name)


if pool_builds:
    rows = []
    for results, name, _ in pool_builds:
        shown = name
        for series, what in pool_series:
            counts = sorted(c[2] for c in cases("pool") if c[1] == series)
            main_one = pool_counter(results, series, 1, "main_calls_per_second")
            pool_one = pool_counter(results, series, 1, "pool_calls_per_second")
            for threads in counts:
                main_rate = pool_counter(results, series, threads, "main_calls_per_second")
                pool_rate = pool_counter(results, series, threads, "pool_calls_per_second")
                rows.append([shown, what if threads == counts[0] else "", f"{threads}",
                             rate_text(main_rate), rate_text(pool_rate),
                             ratio_with_spread(results, ("pool", series, threads), "pool_over_main"),
                             ratio_text(over(main_rate, main_one)),
                             ratio_text(over(pool_rate, pool_one)),
                             ratio_text(over(pool_rate, main_one))])
                shown = ""
    print()
    print("PythonPool beside the main interpreter: calls per second of Java platform threads calling\n"
          "at once, over each round's wall time (median of repetitions)")
    table(["build", "case", "threads", "main calls/s", "pool calls/s", "pool / main time",
           "main vs 1 thread", "pool vs 1 thread", "pool vs main's 1 thread"], rows)
    print("main: PythonModule.call on the main interpreter, the calls taking its lock in turn. pool:\n"
          "PythonPool.Module.call on a pool of as many interpreters as threads, each thread bound to\n"
          "one of its own; each call handed to its interpreter's native thread, which converts the\n"
          "arguments, calls and converts the result under that interpreter's lock. \"serial\": a\n"
          "CPython before 3.12, where the pool makes its calls on the main interpreter, one at a\n"
          "time. map of 10: kezbench.work.quote, the whole call of the API table (a HashMap of 5\n"
          "Double and 5 String values in, a dict of 2 back as a HashMap), 1000 calls per thread per\n"
          "round; squares(n): the sum of i * i for i below n, one bytecode loop, n calibrated at\n"
          "start so that one call takes about 50 us on the main interpreter, 400 calls per thread;\n"
          "noop(): a function that does nothing, 2000 calls per thread. Every iteration times a\n"
          "round of each side, the first alternating; \"pool / main time\" is their ratio (below 1:\n"
          "the pool faster); \"vs 1 thread\": throughput over the same side's 1-thread throughput in\n"
          "the same run.")
    for results, name, path in pool_builds:
        print(f"\n{name} ({path}; its run began with {machine_of(path) or 'no record of the machine'}):")
        count = pool_counter(results, "squares", 1, "squares_count")
        in_python = pool_counter(results, "squares", 1, "squares_python_seconds")
        by_call = pool_counter(results, "squares", 1, "main")
        if count is not None:
            print(f"  squares({count:.0f}): one call {time_text(in_python)} timed in Python, "
                  f"{time_text(by_call)} by PythonModule.call on 1 thread")
        many = [(what, over(pool_counter(results, series, 16, "pool_calls_per_second"),
                            pool_counter(results, series, 1, "pool_calls_per_second")),
                 over(pool_counter(results, series, 16, "pool_calls_per_second"),
                      pool_counter(results, series, 1, "main_calls_per_second")), goal)
                for series, what, goal in (("squares", "squares(n)", 10), ("quote", "map of 10", 6))]
        for what, own, mains, goal in many:
            print(f"  16 threads, {what}: the pool {ratio_text(own)}x its 1-thread throughput, "
                  f"{ratio_text(mains)}x the main interpreter's (goal: at least {goal}x)")
        direct_one = counter(results, ("pool", "handoff_busy", 1), "direct_calls_per_second")
        direct_many = counter(results, ("pool", "handoff_busy", 16), "direct_calls_per_second")
        if direct_one is not None:
            print(f"  the machine alone: 50 us spins in C++ on 16 threads, {ratio_text(over(direct_many, direct_one))}x "
                  f"the throughput of 1 thread")
        ones = ", ".join(f"{what} {ratio_text(pool_counter(results, series, 1, 'pool_over_main'))}"
                         for series, what in pool_series)
        print(f"  1 thread, the pool's call time over the main interpreter's: {ones} (goal: 1.1 or less)")
        least = counter(results, ("pool", "handoff", 1), "spinning_call_seconds")
        asleep = counter(results, ("pool", "handoff", 1), "sleeping_call_seconds")
        map_main = pool_counter(results, "quote", 1, "main")
        if least is not None and map_main is not None:
            print(f"  1 thread, a hand-off alone with no work: {time_text(least)} spinning (the least here), "
                  f"{time_text(asleep)} sleeping;\n  the 1.1x goal leaves the map call "
                  f"{time_text(0.1 * map_main)} beyond its main-interpreter time")
        added = ", ".join(
            f"{what} {difference_text(pool_counter(results, series, 1, 'pool'), pool_counter(results, series, 1, 'main'))}"
            for series, what in pool_series)
        print(f"  1 thread, the pool's call time less the main interpreter's: {added}")

    rows = []
    for results, name, _ in pool_builds:
        shown = name
        for series, what in (("handoff", "none"), ("handoff_busy", "50 us")):
            counts = sorted(c[2] for c in cases("pool") if c[1] == series)
            for threads in counts:
                case = ("pool", series, threads)
                if counter(results, case, "sleeping_call_seconds") is None:
                    continue
                # Over the caller's own time only where there is work to time.
                ratios = [ratio_with_spread(results, case, f"{way}_over_direct")
                          if series == "handoff_busy" else "-" for way in ("sleeping", "spinning")]
                rows.append([shown, what if threads == counts[0] else "", f"{threads}",
                             time_text(counter(results, case, "direct_call_seconds")),
                             time_text(counter(results, case, "sleeping_call_seconds")),
                             time_text(counter(results, case, "spinning_call_seconds"))] + ratios +
                            [rate_text(counter(results, case, "sleeping_calls_per_second")),
                             rate_text(counter(results, case, "spinning_calls_per_second"))])
                shown = ""
    if rows:
        print()
        print("Calls handed to another thread, alone: C++ threads without the JVM or Python, time of one\n"
              "call on its thread (median of repetitions)")
        table(["build", "work", "threads", "on the caller", "sleeping", "spinning",
               "sleeping / caller", "spinning / caller", "sleeping calls/s", "spinning calls/s"],
              rows)
        print("Each caller hands its calls to a server thread of its own, counting each in and out on\n"
              "one mutex that all callers share; the server does the work (none, or spins for 50 us).\n"
              "sleeping: a queue under the server's mutex, one condition variable to wake the server\n"
              "and one to wake the caller, each side sleeping at once, where a pool spins a while\n"
              "first: every call wakes two sleeping threads, as a pool call does once it outlasts the\n"
              "spins. spinning: one atomic word each way, each side looking at it without end (a\n"
              "yield every 64th look): the least a hand-off costs here. on the caller: the callers do\n"
              "the work themselves. Each round starts its threads afresh, untimed.")

    rows = []
    for results, name, _ in pool_builds:
        shown = name
        counts = sorted(c[2] for c in cases("pool") if c[1] == "shared")
        count_one = counter(results, ("pool", "shared", 1), "count_calls_per_second")
        references_one = counter(results, ("pool", "shared", 1), "references_calls_per_second")
        for threads in counts:
            case = ("pool", "shared", threads)
            if counter(results, case, "count_calls_per_second") is None:
                continue
            count_rate = counter(results, case, "count_calls_per_second")
            references_rate = counter(results, case, "references_calls_per_second")
            rows.append([shown, f"{threads}",
                         time_text(counter(results, case, "count_call_seconds")),
                         rate_text(count_rate), ratio_text(over(count_rate, count_one)),
                         time_text(counter(results, case, "references_call_seconds")),
                         rate_text(references_rate),
                         ratio_text(over(references_rate, references_one))])
            shown = ""
    if rows:
        print()
        print("What every call of a pool shares with the others, each piece alone on the same Java\n"
              "threads: time of one call on its thread, and calls per second (median of repetitions)")
        table(["build", "threads", "count", "count calls/s", "count vs 1 thread",
               "global references", "references calls/s", "references vs 1 thread"], rows)
        print("count: a native method that counts a call in and out of one mutex that all callers\n"
              "share, as the pool counts its calls in flight. global references: a native method that\n"
              "makes and deletes three JNI global references (the function's name, the arguments'\n"
              "Object[], one more as the answer's), as a call handed to another thread does, the\n"
              "Object[] made per call. 20000 calls per thread per round.")

    rows = []
    for results, name, _ in pool_builds:
        bench = results.get(("pool", "lifecycle", 16, "measured"))
        if bench is None:
            continue

        def size(field):
            value = bench.get(field)
            return "-" if value is None else f"{value / 2**20:.2f} MiB"
        rows.append([name, time_text(bench.get("make_first_seconds")),
                     time_text(bench.get("make_seconds")),
                     time_text(bench.get("import_first_seconds")),
                     time_text(bench.get("close_first_seconds")),
                     time_text(bench.get("close_seconds")),
                     size("made_bytes_per_interpreter"), size("imported_bytes_per_interpreter"),
                     size("closed_bytes_per_interpreter")])
    if rows:
        print()
        print("A pool of 16 in a process of its own: the time to make it and to close it, and the\n"
              "process's resident memory (VmRSS) over what it was before the pool, per interpreter")
        table(["build", "make", "make (median)", "import", "close", "close (median)",
               "memory made", "memory imported", "memory closed"], rows)
        print("make: PythonPool.create(16), the first pool of the process (median: of it and 5 more,\n"
              "each made after the one before was closed); import: kezbench.work into the first pool's\n"
              "16 interpreters; close: close() of the first pool, and the median of all 6. memory: the\n"
              "resident growth from before the first pool, over 16, once it was made, once the module\n"
              "was imported into it, and once it was closed. A serial pool makes no interpreter.")

interrupt_cases = [c for c in cases("interrupt") if c[1] == "latency"]
if interrupt_cases:
    rows = []
    for results, build in api_builds:
        one = measured(results, ("interrupt", "latency", 1), "median_seconds")
        for case in interrupt_cases:
            median = measured(results, case, "median_seconds")
            rows.append([build.strip() or "lookup", f"{case[2]}", time_text(median),
                         time_text(measured(results, case, "p99_seconds")),
                         time_text(measured(results, case, "max_seconds")),
                         ratio_text(over(median, one))])
    print("Interrupts: PythonModule.call of a pure-Python busy loop on Java threads interrupted at "
          "once,\nfrom Thread.interrupt() to PythonInterruptedException (every thread of every round)")
    table(["build", "threads", "median", "99%", "max", "median vs 1 thread"], rows)
