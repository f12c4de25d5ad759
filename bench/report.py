"""Turns the benchmark results into the tables of ratios against std::set and std::map, the table
of the sized and augmented sets against libstdc++'s order-statistics tree and the plain sets, the
table of the versions (changes and archives), and the scaling plot.

Usage: report.py RESULTS_DIR OUT_DIR [--readme README.md]

Reads RESULTS_DIR/GROUP.K.json, the K-th process that ran a group of benchmarks built at -O3,
RESULTS_DIR/O2/GROUP.K.json for the build at -O2 -g, the compiler's name in RESULTS_DIR/compiler,
the processor's in RESULTS_DIR/processor and the machine's load averages in RESULTS_DIR/load_before
and load_after. Writes
OUT_DIR/benchmarks.md and OUT_DIR/union_scaling.png; with --readme, also puts the tables between
the README's markers, all but the sized and augmented sets', which benchmarks.md alone holds. Every
figure is a ratio of medians measured in the same process, so that a busy machine slows both sides
alike, given as its median over the processes with their range.
"""
import argparse
import json
import math
import pathlib
import re
import statistics
import subprocess
import sys

N, CACHED_N = 1_000_000, 10_000
POLICIES = [("avlset", "sharable (default)"), ("avlset_single_thread", "single thread"),
            ("avlset_system", "system allocator")]

parser = argparse.ArgumentParser()
parser.add_argument("results", type=pathlib.Path)
parser.add_argument("out", type=pathlib.Path)
parser.add_argument("--readme", type=pathlib.Path)
args = parser.parse_args()


def missing(what):
    sys.exit(f"report.py: {what}; run tools/bench, which runs every benchmark this report reads")


# The builds measured, by name and the directory of their results.
LEVELS = [("-O3", args.results), ("-O2 -g", args.results / "O2")]
results = args.results  # the directory that processes() reads: the -O3 build's, but in at_level
loaded = {}  # (directory, group) -> one dict of medians per process


def at_level(index, compute):
    """compute(), reading the results of LEVELS[index]."""
    global results
    results = LEVELS[index][1]
    try:
        return compute()
    finally:
        results = args.results


def text_of(name):
    """A one-line file that tools/bench writes beside the results."""
    path = args.results / name
    if not path.is_file():
        missing(f"no {path}")
    return path.read_text().strip()


def machine():
    """The processor and, from the benchmarks' own record of the machine, its CPUs and caches."""
    paths = sorted(args.results.glob("memory.*.json"))
    if not paths:
        missing(f"no results for memory in {args.results}")
    context = json.loads(paths[0].read_text())["context"]
    caches = {c["level"]: c for c in context["caches"] if c["type"] in ("Unified", "Data")}
    text = f"{text_of('processor')}, {context['num_cpus']} CPUs at {context['mhz_per_cpu']} MHz"
    for level in sorted(caches):
        size, sharing = caches[level]["size"], caches[level]["num_sharing"]
        shared = "per core" if sharing == 1 else f"shared by {sharing}"
        text += f", L{level} {size // 1024} KiB {shared}"
    return text


def processes(group):
    """The medians of each process that ran the group, by benchmark name, times in ns."""
    if (results, group) not in loaded:
        paths = sorted(results.glob(f"{group}.*.json"),
                       key=lambda path: int(path.name.split(".")[-2]))
        if not paths:
            missing(f"no results for {group} in {results}")
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
        loaded[results, group] = []
        for path in paths:
            try:
                runs = {}
                for b in json.loads(path.read_text())["benchmarks"]:
                    name = b["run_name"]
                    if b.get("aggregate_name") == "median" or (
                            b.get("run_type") == "iteration" and b.get("repetitions") == 1):
                        runs[name] = dict(b, time=b["real_time"] * scale[b["time_unit"]])
                loaded[results, group].append(runs)
            except (json.JSONDecodeError, KeyError) as e:
                missing(f"{path} is not a complete benchmark result ({e})")
    return loaded[results, group]


def result(group, name, process=0):
    runs = processes(group)[process]
    if name not in runs:
        missing(f"no median of {name} in {results / group}.{process + 1}.json")
    return runs[name]


def over(group, figure):
    """figure(time) for each process of the group, time(name) reading that process's medians."""
    return [figure(lambda name, k=k: result(group, name, k)["time"])
            for k in range(len(processes(group)))]


def ratios(group, a, b):
    """a's time over b's, in each process."""
    return over(group, lambda time: time(a) / time(b))


def against_std(group, op, contender, size):
    return ratios(group, f"{op}/{contender}/{size}", f"{op}/std/{size}")


def faster(values):
    return [1 / v for v in values]


def summary(values, digits):
    return (f"{statistics.median(values):.{digits}f} "
            f"[{min(values):.{digits}f}, {max(values):.{digits}f}]")


goals = []


MIN_PROCESSES = 5


def goal(what, values, digits, unit, target, met, note=""):
    """A goal's figure over the processes: met(median), or met(each) where it must hold in all.
    Over fewer than MIN_PROCESSES processes, a goal is not judged."""
    if len(values) < MIN_PROCESSES:
        verdict = f"unjudged: {len(values)} processes"
    else:
        verdict = "yes" if met(values) else "**no**"
    goals.append((what, f"{summary(values, digits)}{unit}", target, verdict, note))


def at_median(test):
    return lambda values: test(statistics.median(values))


def every_process(test):
    return lambda values: all(test(v) for v in values)


def memory_counter(contender, counter):
    """A counter of the memory benchmark, in each process."""
    name = f"memory/{contender}/{N}/iterations:1"
    return [result("memory", name, k)[counter] for k in range(len(processes("memory")))]


def bytes_per_element(contender):
    return memory_counter(contender, "bytes_per_element")


def scaling_points():
    """The union scaling curve: (m, time, time per unit of work, std's time, comparisons per
    unit), by increasing m, from the one process that ran it."""
    points = []
    for name, b in processes("scaling")[0].items():
        m = re.fullmatch(r"scaling/avlset/(\d+)", name)
        if m:
            size = int(m.group(1))
            std = result("scaling", f"scaling/std/{size}")["time"]
            if "compares_per_work" not in b:
                missing(f"{name} in {results / 'scaling'}.json counts no comparisons")
            points.append((size, b["time"], b["time"] / (size * math.log2(N / size + 1)), std,
                           b["compares_per_work"]))
    return sorted(points)


def query(op, contender):
    """The name of a query benchmark of the sized and augmented sets: they are registered with a
    minimum time of their own, which Google Benchmark writes into their names."""
    return f"{op}/{contender}/{N}/min_time:0.200"


def sized_goals():
    """The goal rows of the sized and augmented sets, read from the results of the current level:
    their queries against libstdc++'s order-statistics tree and against `mem` on the same set, and
    what keeping the sizes costs `Make`'s operations; each pair measured in the same processes."""
    global goals
    goals = []
    pbds = ("`__gnu_pbds::tree` of `rb_tree_tag` and `tree_order_statistics_node_update`, "
            "built by `insert` in the same order as the set by `add`")
    r = ratios("order_statistics", query("rank", "avlset_sized"), query("rank", "pbds"))
    goal("`rank` vs pb_ds `order_of_key`, random keys", r, 3, "x the time", "≤ 1.0x",
         at_median(lambda v: v <= 1.0), pbds)
    r = ratios("order_statistics", query("nth", "avlset_sized"), query("nth", "pbds"))
    goal("`nth` vs pb_ds `find_by_order`, random positions", r, 3, "x the time", "≤ 1.0x",
         at_median(lambda v: v <= 1.0), "every position once, in random order")
    r = ratios("aug_range", query("aug_range", "avlset_sum"), query("aug_range", "mem"))
    goal("`aug_range` of an `int64_t` sum (`Make_augmented`) vs `mem` on the same set, random "
         "ranges", r, 2, "x the time", "≤ 3x", at_median(lambda v: v <= 3),
         "[lo, hi) with lo and hi drawn uniformly from the keys' bounds, 0 to 2·10^6: a third of "
         "the elements on average; `mem` by the `mem` row's random lookups")
    for op, title in [("union", "`union_` 10^6 ∪ 10^6"), ("inter", "`inter` 10^6 ∩ 10^6"),
                      ("diff", "`diff` 10^6 ∖ 10^6")]:
        r = ratios(op, f"{op}/avlset_sized/{N}/{N}", f"{op}/avlset/{N}/{N}")
        goal(f"{title} vs `Make`'s", r, 2, "x the time", "≤ 1.15x",
             at_median(lambda v: v <= 1.15), "on the same keys, in the same processes")
    r = ratios("add", f"add/avlset_sized/{N}", f"add/avlset/{N}")
    goal("build by `add` vs `Make`'s", r, 2, "x the time", "≤ 1.15x",
         at_median(lambda v: v <= 1.15), "on the same keys, in the same processes")
    return goals


def versions_goals():
    """The goal rows of the versions, read from the results of the current level: changes between
    a set (or map) of 10^6 and a version k random edits away against k adds to it, the bytes of
    1000 versions an add apart against the newest alone, and a load against of_sorted."""
    global goals
    goals = []
    for module, what in [("set", "sets"), ("map", "maps")]:
        for k in (1, 10, 100, 1000):
            r = over("changes", lambda time, k=k, module=module:
                     time(f"changes/{module}/{N}/{k}") / (k * time(f"changes/{module}_add/{N}")))
            goal(f"`changes` of {what} {k} edit{'s' if k > 1 else ''} apart vs {k} `add`"
                 f"{'s' if k > 1 else ''}", r, 2, "x the time", "≤ 5x",
                 at_median(lambda v: v <= 5), "half the edits adds, half removes")
    name = f"archive/versions_bytes/{N}/iterations:1"
    r = [result("archive", name, k)["versions_bytes"] / result("archive", name, k)["newest_bytes"]
         for k in range(len(processes("archive")))]
    goal("`save_versions` of 1000 versions an `add` apart vs `save` of the newest", r, 2,
         "x the bytes", "≤ 2x", at_median(lambda v: v <= 2), "binary archive")
    r = ratios("archive", f"archive/load/{N}", f"archive/of_sorted/{N}")
    goal("`load` of a set of 10^6 from a binary archive in memory vs `of_sorted`", r, 2,
         "x the time", "≤ 2x", at_median(lambda v: v <= 2), "on the same elements")
    return goals


def level_goals(curve):
    """The goal rows of the sets and of the maps, read from the results of the current level; the
    scaling rows only given the curve's points, since the curve is run for one level."""
    global goals
    goals = []
    r = against_std("mem", "mem", "avlset", N)
    goal("`mem` vs `std::set::count`, random lookups", r, 3, "x the time", "≤ 0.9x",
         at_median(lambda v: v <= 0.9))
    r = against_std("add", "add", "avlset", N)
    goal("build by `add` vs `std::set::insert`", r, 2, "x the time", "≤ 2.0x",
         at_median(lambda v: v <= 2.0))
    r = faster(against_std("union", "union", "avlset", f"{N}/{N}"))
    goal("`union_` 10^6 ∪ 10^6 vs the `std::set` route (`std::set_union` into a third set)", r, 2,
         "x faster", "≥ 2.5x", at_median(lambda v: v >= 2.5))
    r = ratios("union", f"union/floor/{N}/{N}", f"union/vector/{N}/{N}")
    goals.append(("the tree floor of a union, 10^6 ∪ 10^6, vs `std::set_union` of vectors into "
                  "a written vector", f"{summary(r, 1)}x the time", "—", "—",
                  "reading both trees in order, merging into a written vector, building the "
                  "balanced result, on the trees `union_` is measured on"))
    r = ratios("union", f"union/avlset/{N}/{N}", f"union/floor/{N}/{N}")
    goal("`union_` 10^6 ∪ 10^6 vs the tree floor", r, 2, "x the time", "≤ 1.1x",
         at_median(lambda v: v <= 1.1), "both timed with the dropping of their result")
    r = faster(against_std("union_small", "union", "avlset", f"{N}/1000"))
    goal("`union_` 10^6 ∪ 10^3 vs the `std::set` route", r, 0, "x faster", "≥ 100x",
         at_median(lambda v: v >= 100))
    r = faster(against_std("inter", "inter", "avlset", f"{N}/{N}"))
    goal("`inter` vs the `std::set` route", r, 2, "x faster", "≥ 2.0x, every process",
         every_process(lambda v: v >= 2.0))
    r = faster(against_std("diff", "diff", "avlset", f"{N}/{N}"))
    goal("`diff` vs the `std::set` route", r, 2, "x faster", "≥ 2.0x, every process",
         every_process(lambda v: v >= 2.0))

    # Construction from a vector of 10^6 keys: against std::set's range constructor, and against
    # the floor of each: sorting a copy for unsorted keys, copying the vector for sorted ones.
    r = ratios("of", f"of/avlset/{N}", f"of/std/{N}")
    goal("`of(r)`, shuffled keys, vs `std::set`'s range constructor", r, 2, "x the time",
         "≤ 0.5x", at_median(lambda v: v <= 0.5))
    r = ratios("of", f"of/avlset/{N}", f"of/sort_unique/{N}")
    goal("`of(r)`, shuffled keys, vs `std::sort` + `std::unique` of a copy", r, 2, "x the time",
         "≤ 1.3x", at_median(lambda v: v <= 1.3))
    r = ratios("of_sorted", f"of_sorted/avlset/{N}", f"of_sorted/std/{N}")
    goal("`of_sorted(r)` vs `std::set`'s range constructor, sorted keys", r, 2, "x the time",
         "≤ 0.5x", at_median(lambda v: v <= 0.5))
    r = ratios("of_sorted", f"of_sorted/avlset/{N}", f"of_sorted/copy/{N}")
    w = ratios("of_sorted", f"of_sorted/node_writes/{N}", f"of_sorted/copy/{N}")
    f = ratios("of_sorted", f"of_sorted/avlset/{N}", f"of_sorted/node_writes/{N}")
    goal("`of_sorted(r)` vs copying the vector", r, 1, "x the time", "≤ 4x",
         at_median(lambda v: v <= 4),
         f"writing the 32-byte nodes alone: {summary(w, 1)}x the copy; `of_sorted`: "
         f"{summary(f, 1)}x that")

    ours = bytes_per_element("avlset")
    reserved = memory_counter("avlset", "reserved_bytes_per_element")
    spare = [b / 2**20 for b in memory_counter("avlset", "spare_bytes")]
    idle = [b / 1024 for b in memory_counter("avlset", "idle_thread_bytes")]
    idle_reserved = [b / 1024 for b in memory_counter("avlset", "idle_thread_reserved_bytes")]
    goal("heap per element, set built by `add`", ours, 2, " bytes", "≤ 32.1",
         at_median(lambda v: v <= 32.1),
         f"`std::set`: {summary(bytes_per_element('std'), 2)}; with the whole of the regions the "
         f"slabs are carved from, which huge pages make resident once written: "
         f"{summary(reserved, 2)}; a thread whose sets are all gone keeps their slabs as spares, "
         f"{summary(spare, 1)} MiB, until its pool next empties without needing them, and then "
         f"holds {summary(idle, 0)} KiB of slabs, in regions of {summary(idle_reserved, 0)} KiB")

    if curve:
        per_work = [p[2] for p in curve]
        spread = max(per_work) / min(per_work)
        goals.append(("`union_` time / (m·log2(n/m + 1)), m = 1 … n", f"spread {spread:.2f}",
                      "≤ 2", "yes" if spread <= 2 else "**no**",
                      f"{min(per_work):.0f} to {max(per_work):.0f} ns per unit; one process"))
        compares = [p[4] for p in curve]
        spread = max(compares) / min(compares)
        goals.append(("`union_` comparisons / (m·log2(n/m + 1)), m = 1 … n",
                      f"spread {spread:.2f}", "≤ 2", "yes" if spread <= 2 else "**no**",
                      f"{min(compares):.2f} to {max(compares):.2f} per unit; one process, and the "
                      "same in every one"))

    set_goals, goals = goals, []

    # The maps against std::map, keys and values int64_t, in processes of their own.
    r = ratios("map_find", f"map_find/avlmap/{N}", f"map_find/std_map/{N}")
    goal("`find` vs `std::map::find`, random lookups", r, 3, "x the time", "≤ 1.0x",
         at_median(lambda v: v <= 1.0))
    r = ratios("map_add", f"map_add/avlmap/{N}", f"map_add/std_map/{N}")
    goal("build by `add` vs `std::map::insert_or_assign`", r, 2, "x the time", "≤ 2.5x",
         at_median(lambda v: v <= 2.5))
    r = ratios("map_union_with", f"map_union_with/std_map/{N}", f"map_union_with/avlmap/{N}")
    f = ratios("map_union_with", f"map_union_with/avlmap/{N}", f"map_union_with/floor/{N}")
    goal("`union_with` 10^6 ∪ 10^6 vs merging two `std::map`s into a third", r, 2, "x faster",
         "≥ 2x", at_median(lambda v: v >= 2), f"`union_with`: {summary(f, 2)}x the tree floor "
         "(reading both in order, merging, building the balanced result)")
    goal("heap per binding, map built by `add`", bytes_per_element("avlmap"), 2, " bytes",
         "≤ 40", at_median(lambda v: v <= 40.05),
         f"`std::map`: {summary(bytes_per_element('std_map'), 2)}")
    return set_goals, goals


# The goals at each level, side by side: the -O3 build's rows, each with the -O2 -g build's figure
# and verdict for the same goal, or a dash for the scaling rows, which only the -O3 build runs.
# The notes are the -O3 build's.
points = scaling_points()
set_goals, map_goals = level_goals(points)
other_set_goals, other_map_goals = at_level(1, lambda: level_goals(None))
sized_rows = sized_goals()
other_sized_rows = at_level(1, sized_goals)
version_rows = versions_goals()
other_version_rows = at_level(1, versions_goals)


def side_by_side(title, rows, other_rows):
    other = {row[0]: row for row in other_rows}
    lines = [f"| {title} | {LEVELS[0][0]} | met | {LEVELS[1][0]} | met | target | note |",
             "| --- | --- | --- | --- | --- | --- | --- |"]
    for what, measured, target, verdict, note in rows:
        _, other_measured, _, other_verdict, _ = other.get(what, (what, "—", target, "—", ""))
        lines.append(f"| {what} | {measured} | {verdict} | {other_measured} | {other_verdict} "
                     f"| {target} | {note} |")
    return lines


table = side_by_side("goal (n = 10^6, `int64_t`, random keys)", set_goals, other_set_goals)
table += [""] + side_by_side("goal for maps (n = 10^6, `int64_t` keys and values, random keys)",
                             map_goals, other_map_goals)

# Each memory policy against std::set: time ratios (lower is faster), on sets far larger than
# the cache and on sets that fit in it.
table += ["", f"| memory policy: time against `std::set`, {LEVELS[0][0]} | "
          + " | ".join(title for _, title in POLICIES) + " |",
          "| --- |" + " --- |" * len(POLICIES)]
operations = [("add", "build by `add`", ""), ("mem", "`mem`", ""),
              ("union", "`union_`", "/{0}"), ("inter", "`inter`", "/{0}"),
              ("diff", "`diff`", "/{0}")]
for size, suffix, label in [(N, "", "10^6"), (CACHED_N, "_cached", "10^4")]:
    for op, title, twice in operations:
        sized = f"{size}" + twice.format(size)
        cells = [f"{summary(against_std(op + suffix, op, c, sized), 2)}x" for c, _ in POLICIES]
        table.append(f"| {title}, n = {label} | " + " | ".join(cells) + " |")
cells = [summary(bytes_per_element(c), 2) for c, _ in POLICIES]
table.append(f"| heap bytes per element, n = 10^6 (`std::set`: "
             f"{summary(bytes_per_element('std'), 2)}) | " + " | ".join(cells) + " |")
table_text = "\n".join(table) + "\n"
# In benchmarks.md alone, after the policy table.
sized_text = "\n".join(side_by_side("goal for sized and augmented sets (n = 10^6, `int64_t`, "
                                     "random keys)", sized_rows, other_sized_rows)) + "\n"
sized_text += "\n" + "\n".join(side_by_side("goal for versions (n = 10^6, `int64_t`, random keys)",
                                           version_rows, other_version_rows)) + "\n"
other_processes = at_level(1, lambda: len(processes("union")))
conditions = (f"Medians over {len(processes('union'))} processes at {LEVELS[0][0]} and "
              f"{other_processes} at {LEVELS[1][0]}, each pinned to one core, with their range in "
              f"brackets; each group of benchmarks ran its processes for the two builds in turn. "
              f"The {LEVELS[0][0]} build is CMake's Release and the {LEVELS[1][0]} build its "
              f"RelWithDebInfo, both by {text_of('compiler')}; the notes, the policy table and the "
              f"scaling rows and plot are the {LEVELS[0][0]} build's, and the scaling rows and "
              f"plot, a curve, come from one process. The machine: {machine()}; ratios against "
              "`std::set` differ from one processor to another. Its load averages (1, 5, 15 minutes) "
              f"before the benchmarks were built: {text_of('load_before')}, after the runs: "
              f"{text_of('load_after')}.\n\n")

args.out.mkdir(parents=True, exist_ok=True)
(args.out / "benchmarks.md").write_text(
    "# Benchmarks against std::set and std::map\n\nWritten by `tools/bench`: each comparison run "
    "in processes of its own, every contender in each; a figure is the ratio of medians of "
    "repeated runs in one process. " + conditions
    + table_text + "\n" + sized_text + "\n![union_ time against m](union_scaling.png)\n")

per_work = [p[2] for p in points]
data = args.results / "scaling.dat"
c = sorted(per_work)[len(per_work) // 2]
data.write_text("".join(f"{m} {t / 1e6} {c * m * math.log2(N / m + 1) / 1e6} {s / 1e6}\n"
                        for m, t, _, s, _ in points))
subprocess.run(["gnuplot"], check=True, input=f"""
set terminal pngcairo size 900,600 noenhanced
set output '{args.out / "union_scaling.png"}'
set title 'union_ of a set of 10^6 with a set of m (int64_t, random keys)'
set xlabel 'm'
set ylabel 'time (ms)'
set logscale xy
set format x '10^%L'
set key bottom right
set grid
plot '{data}' using 1:2 with linespoints title 'avlset union_', \\
     '' using 1:3 with lines dashtype 2 title 'c * m * log2(n/m + 1), c = median ratio', \\
     '' using 1:4 with linespoints title 'std::set_union of two std::set into a std::set'
""", text=True)

# Last, once everything else is written: the README never shows a table beside an old plot.
if args.readme:
    text = args.readme.read_text()
    begin, end = "<!-- benchmarks: begin -->\n", "<!-- benchmarks: end -->\n"
    if begin not in text or end not in text:
        sys.exit(f"report.py: {args.readme} has no benchmark markers")
    head, rest = text.split(begin, 1)
    args.readme.write_text(head + begin + conditions + table_text + end + rest.split(end, 1)[1])
