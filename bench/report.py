"""Turns the benchmark results into the tables of ratios against std::set and std::map, with
absl's B-trees beside them where they ran, the table of the sized and augmented sets against
libstdc++'s order-statistics tree and the plain sets, the table of the builders against std::set,
the table of the versions (changes and archives), and the scaling plot.

Usage: report.py RESULTS_DIR OUT_DIR [--readme docs/speed.md | --quick]

Reads RESULTS_DIR/GROUP.K.json, the K-th process that ran a group of benchmarks built at -O3,
RESULTS_DIR/O2/GROUP.K.json for the build at -O2 -g, the compiler's name in RESULTS_DIR/compiler,
the processor's in RESULTS_DIR/processor and the machine's load averages in RESULTS_DIR/load_before
and load_after. Writes
OUT_DIR/benchmarks.md and OUT_DIR/union_scaling.png; with --readme, also puts the tables between
the README's markers, all but the sized and augmented sets', which benchmarks.md alone holds. Every
figure is a ratio of medians measured in the same process, so that a busy machine slows both sides
alike, given as its median over the processes with their range.

With --quick, reads what `tools/bench --quick` ran: the -O3 build alone, mem, union_, inter and diff
in the processes of one group, `sets`, and a one-line RESULTS_DIR/settings of their repetitions;
gives the rows of the groups that ran, each table marked as quick, prints them and writes them to
OUT_DIR/quick.md alone.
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
parser.add_argument("--quick", action="store_true")
args = parser.parse_args()
if args.quick and args.readme:
    parser.error("a quick run's tables go to no README")


def missing(what):
    if args.quick:
        sys.exit(f"report.py: {what}; run tools/bench --quick, which runs what --quick reads")
    sys.exit(f"report.py: {what}; run tools/bench, which runs every benchmark this report reads")


# The builds measured, by name and the directory of their results.
LEVELS = [("-O3", args.results), ("-O2 -g", args.results / "O2")]
if args.quick:
    LEVELS = LEVELS[:1]
OTHER = len(LEVELS) > 1  # whether the -O2 -g build ran
# The group whose results hold another's: a quick run builds the operands of mem, union_, inter
# and diff once, in one group's processes.
SOURCES = ({group: "sets" for group in ("mem", "union", "inter", "diff")}
           | {"iterate": "compact_walks", "compact_of_sorted": "compact_walks"} if args.quick
           else {"compact_of_sorted": "of_sorted"})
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
    group = SOURCES.get(group, group)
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


def ran(group, name=None):
    """Whether the group ran at the current level, and with the named benchmark if one is named."""
    if not any(results.glob(f"{SOURCES.get(group, group)}.*.json")):
        return False
    return name is None or name in processes(group)[0]


def wanted(group, name=None):
    """Whether to give the rows read from the group (and the named benchmark): in a full run,
    always, so that what is missing from it stops the report; in a quick one, where it ran."""
    return not args.quick or ran(group, name)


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


def plural(count, noun):
    return f"{count} {noun}{'' if count == 1 else 'es' if noun.endswith('s') else 's'}"


def summary(values, digits):
    return (f"{statistics.median(values):.{digits}f} "
            f"[{min(values):.{digits}f}, {max(values):.{digits}f}]")


goals = []


MIN_PROCESSES = 5


def goal(what, values, digits, unit, target, met, note="", absl=None):
    """A goal's figure over the processes: met(median), or met(each) where it must hold in all.
    Over fewer than MIN_PROCESSES processes, a goal is not judged. absl, where given, is the same
    measure against absl's B-tree, as against_absl gives it."""
    if len(values) < MIN_PROCESSES:
        verdict = f"unjudged: {plural(len(values), 'process')}"
    else:
        verdict = "yes" if met(values) else "**no**"
    goals.append((what, f"{summary(values, digits)}{unit}", target, verdict, note, absl))


def against_absl(label, group, ours, theirs):
    """For the absl column: (label, our time over absl's in each process, unit), or None where
    absl did not run, which leaves a dash."""
    if not ran(group, theirs):
        return None
    return label, ratios(group, ours, theirs), "x the time"


def bytes_against_absl(label, ours, theirs):
    """The same for the heap bytes per element."""
    if not ran("memory", f"memory/{theirs}/{N}/iterations:1"):
        return None
    values = [a / b for a, b in zip(bytes_per_element(ours), bytes_per_element(theirs))]
    return label, values, "x the bytes"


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


def memory_processes():
    """The start of the note of a row of bytes that fewer processes counted than timed the others,
    as a quick run's do, which count the same in every process."""
    counted = len(processes("memory"))
    if counted >= len(processes("add")):
        return ""
    return f"counted in {plural(counted, 'process')}, as every one would count them; "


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
    """The name of a query benchmark of the sized and augmented sets."""
    return f"{op}/{contender}/{N}"


def sized_goals():
    """The goal rows of the sized and augmented sets, read from the results of the current level:
    their queries against libstdc++'s order-statistics tree and against `mem` on the same set, and
    what keeping the sizes costs `Make`'s operations; each pair measured in the same processes."""
    global goals
    goals = []
    pbds = ("`__gnu_pbds::tree` of `rb_tree_tag` and `tree_order_statistics_node_update`, "
            "built by `insert` in the same order as the set by `add`")
    if wanted("order_statistics"):
        r = ratios("order_statistics", query("rank", "avlset_sized"), query("rank", "pbds"))
        goal("`rank` vs pb_ds `order_of_key`, random keys", r, 3, "x the time", "≤ 1.0x",
             at_median(lambda v: v <= 1.0), pbds)
        r = ratios("order_statistics", query("nth", "avlset_sized"), query("nth", "pbds"))
        goal("`nth` vs pb_ds `find_by_order`, random positions", r, 3, "x the time", "≤ 1.0x",
             at_median(lambda v: v <= 1.0), "every position once, in random order")
    if wanted("aug_range"):
        r = ratios("aug_range", query("aug_range", "avlset_sum"), query("aug_range", "mem"))
        goal("`aug_range` of an `int64_t` sum (`Make_augmented`) vs `mem` on the same set, "
             "random ranges", r, 2, "x the time", "≤ 3x", at_median(lambda v: v <= 3),
             "[lo, hi) with lo and hi drawn uniformly from the keys' bounds, 0 to 2·10^6: a third "
             "of the elements on average; `mem` by the `mem` row's random lookups")
    for op, title in [("union", "`union_` 10^6 ∪ 10^6"), ("inter", "`inter` 10^6 ∩ 10^6"),
                      ("diff", "`diff` 10^6 ∖ 10^6")]:
        if wanted(op, f"{op}/avlset_sized/{N}/{N}"):
            r = ratios(op, f"{op}/avlset_sized/{N}/{N}", f"{op}/avlset/{N}/{N}")
            goal(f"{title} vs `Make`'s", r, 2, "x the time", "≤ 1.15x",
                 at_median(lambda v: v <= 1.15), "on the same keys, in the same processes")
    if wanted("add", f"add/avlset_sized/{N}"):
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
    scaling rows only given the curve's points, since the curve is run for one level. Each row
    against std::set or std::map that absl's B-trees ran beside carries their figure too."""
    global goals
    goals = []
    if wanted("mem"):
        r = against_std("mem", "mem", "avlset", N)
        goal("`mem` vs `std::set::count`, random lookups", r, 3, "x the time", "≤ 0.9x",
             at_median(lambda v: v <= 0.9),
             absl=against_absl("`mem`", "mem", f"mem/avlset/{N}", f"mem/absl/{N}"))
    if wanted("add"):
        r = against_std("add", "add", "avlset", N)
        goal("build by `add` vs `std::set::insert`", r, 2, "x the time", "≤ 2.0x",
             at_median(lambda v: v <= 2.0),
             absl=against_absl("build by `add`", "add", f"add/avlset/{N}", f"add/absl/{N}"))
    if wanted("union"):
        r = faster(against_std("union", "union", "avlset", f"{N}/{N}"))
        goal("`union_` 10^6 ∪ 10^6 vs the `std::set` route (`std::set_union` into a third set)", r,
             2, "x faster", "≥ 2.5x", at_median(lambda v: v >= 2.5),
             absl=against_absl("`union_` 10^6 ∪ 10^6", "union", f"union/avlset/{N}/{N}",
                               f"union/absl/{N}/{N}"))
    if wanted("union", f"union/floor/{N}/{N}"):
        r = ratios("union", f"union/floor/{N}/{N}", f"union/vector/{N}/{N}")
        goals.append(("the tree floor of a union, 10^6 ∪ 10^6, vs `std::set_union` of vectors "
                      "into a written vector", f"{summary(r, 1)}x the time", "—", "—",
                      "reading both trees in order, merging into a written vector, building the "
                      "balanced result, on the trees `union_` is measured on", None))
        r = ratios("union", f"union/avlset/{N}/{N}", f"union/floor/{N}/{N}")
        goal("`union_` 10^6 ∪ 10^6 vs the tree floor", r, 2, "x the time", "≤ 1.1x",
             at_median(lambda v: v <= 1.1), "both timed with the dropping of their result")
    if wanted("union_small"):
        r = faster(against_std("union_small", "union", "avlset", f"{N}/1000"))
        goal("`union_` 10^6 ∪ 10^3 vs the `std::set` route", r, 0, "x faster", "≥ 100x",
             at_median(lambda v: v >= 100),
             absl=against_absl("`union_` 10^6 ∪ 10^3", "union_small", f"union/avlset/{N}/1000",
                               f"union/absl/{N}/1000"))
    if wanted("inter"):
        r = faster(against_std("inter", "inter", "avlset", f"{N}/{N}"))
        goal("`inter` vs the `std::set` route", r, 2, "x faster", "≥ 2.0x, every process",
             every_process(lambda v: v >= 2.0),
             absl=against_absl("`inter`", "inter", f"inter/avlset/{N}/{N}",
                               f"inter/absl/{N}/{N}"))
    if wanted("diff"):
        r = faster(against_std("diff", "diff", "avlset", f"{N}/{N}"))
        goal("`diff` vs the `std::set` route", r, 2, "x faster", "≥ 2.0x, every process",
             every_process(lambda v: v >= 2.0),
             absl=against_absl("`diff`", "diff", f"diff/avlset/{N}/{N}", f"diff/absl/{N}/{N}"))

    # Construction from a vector of 10^6 keys: against std::set's range constructor, and against
    # the floor of each: sorting a copy for unsorted keys, copying the vector for sorted ones.
    if wanted("of"):
        r = ratios("of", f"of/avlset/{N}", f"of/std/{N}")
        goal("`of(r)`, shuffled keys, vs `std::set`'s range constructor", r, 2, "x the time",
             "≤ 0.5x", at_median(lambda v: v <= 0.5))
        r = ratios("of", f"of/avlset/{N}", f"of/sort_unique/{N}")
        goal("`of(r)`, shuffled keys, vs `std::sort` + `std::unique` of a copy", r, 2,
             "x the time", "≤ 1.3x", at_median(lambda v: v <= 1.3))
    if wanted("of_sorted"):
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

    if wanted("memory"):
        ours = bytes_per_element("avlset")
        reserved = memory_counter("avlset", "reserved_bytes_per_element")
        spare = [b / 2**20 for b in memory_counter("avlset", "spare_bytes")]
        idle = [b / 1024 for b in memory_counter("avlset", "idle_thread_bytes")]
        idle_reserved = [b / 1024 for b in memory_counter("avlset", "idle_thread_reserved_bytes")]
        goal("heap per element, set built by `add`", ours, 2, " bytes", "≤ 32.1",
             at_median(lambda v: v <= 32.1),
             f"{memory_processes()}`std::set`: {summary(bytes_per_element('std'), 2)}; with the "
             f"whole of the regions the slabs are carved from, which huge pages make resident "
             f"once written: "
             f"{summary(reserved, 2)}; a thread whose sets are all gone keeps their slabs as "
             f"spares, {summary(spare, 1)} MiB, until its pool next empties without needing them, "
             f"and then holds {summary(idle, 0)} KiB of slabs, in regions of "
             f"{summary(idle_reserved, 0)} KiB",
             absl=bytes_against_absl("heap per element", "avlset", "absl"))

    if curve:
        per_work = [p[2] for p in curve]
        spread = max(per_work) / min(per_work)
        goals.append(("`union_` time / (m·log2(n/m + 1)), m = 1 … n", f"spread {spread:.2f}",
                      "≤ 2", "yes" if spread <= 2 else "**no**",
                      f"{min(per_work):.0f} to {max(per_work):.0f} ns per unit; one process", None))
        compares = [p[4] for p in curve]
        spread = max(compares) / min(compares)
        goals.append(("`union_` comparisons / (m·log2(n/m + 1)), m = 1 … n",
                      f"spread {spread:.2f}", "≤ 2", "yes" if spread <= 2 else "**no**",
                      f"{min(compares):.2f} to {max(compares):.2f} per unit; one process, and the "
                      "same in every one", None))

    set_goals, goals = goals, []

    # The maps against std::map, keys and values int64_t, in processes of their own.
    if wanted("map_find"):
        r = ratios("map_find", f"map_find/avlmap/{N}", f"map_find/std_map/{N}")
        goal("`find` vs `std::map::find`, random lookups", r, 3, "x the time", "≤ 1.0x",
             at_median(lambda v: v <= 1.0),
             absl=against_absl("`find`", "map_find", f"map_find/avlmap/{N}",
                               f"map_find/absl_map/{N}"))
    if wanted("map_add"):
        r = ratios("map_add", f"map_add/avlmap/{N}", f"map_add/std_map/{N}")
        goal("build by `add` vs `std::map::insert_or_assign`", r, 2, "x the time", "≤ 2.5x",
             at_median(lambda v: v <= 2.5),
             absl=against_absl("build by `add`", "map_add", f"map_add/avlmap/{N}",
                               f"map_add/absl_map/{N}"))
    if wanted("map_union_with"):
        r = ratios("map_union_with", f"map_union_with/std_map/{N}",
                   f"map_union_with/avlmap/{N}")
        f = ratios("map_union_with", f"map_union_with/avlmap/{N}", f"map_union_with/floor/{N}")
        goal("`union_with` 10^6 ∪ 10^6 vs merging two `std::map`s into a third", r, 2,
             "x faster", "≥ 2x", at_median(lambda v: v >= 2), f"`union_with`: {summary(f, 2)}x "
             "the tree floor (reading both in order, merging, building the balanced result)",
             absl=against_absl("`union_with`", "map_union_with", f"map_union_with/avlmap/{N}",
                               f"map_union_with/absl_map/{N}"))
    if wanted("memory", f"memory/avlmap/{N}/iterations:1"):
        goal("heap per binding, map built by `add`", bytes_per_element("avlmap"), 2, " bytes",
             "≤ 40", at_median(lambda v: v <= 40.05),
             f"{memory_processes()}`std::map`: {summary(bytes_per_element('std_map'), 2)}",
             absl=bytes_against_absl("heap per binding", "avlmap", "absl_map"))
    return set_goals, goals


def compact_goals():
    """The rows of the compact sets, read from the results of the current level: each against
    `Make`'s figure for the same operation, on the same keys, in the same processes, and the heap
    they take."""
    global goals
    goals = []
    if wanted("memory", f"memory/compact/{N}/iterations:1"):
        goal("heap per element, set built by `add`", bytes_per_element("compact"), 2, " bytes",
             "≤ 12", at_median(lambda v: v <= 12), f"{memory_processes()}`Make`: "
             f"{summary(bytes_per_element('avlset'), 2)}")
    if wanted("memory", f"memory/compact_sorted/{N}/iterations:1"):
        goal("heap per element, set built by `of_sorted`", bytes_per_element("compact_sorted"), 2,
             " bytes", "≤ 9", at_median(lambda v: v <= 9), "full leaves")
    rows = [("mem", f"mem/compact/{N}", f"mem/avlset/{N}", "`mem`, random lookups", 0.3),
            ("iterate", f"iterate/compact/{N}", f"iterate/avlset/{N}",
             "iterating all elements", 0.15)]
    for op, title in [("union", "`union_` 10^6 ∪ 10^6"), ("inter", "`inter` 10^6 ∩ 10^6"),
                      ("diff", "`diff` 10^6 ∖ 10^6")]:
        rows.append((op, f"{op}/compact/{N}/{N}", f"{op}/avlset/{N}/{N}", title, 0.6))
    rows += [("add", f"add/compact/{N}", f"add/avlset/{N}", "build by `add`", 1.0),
             ("compact_of_sorted", f"of_sorted/compact_sorted_keys/{N}",
              f"of_sorted/avlset_sorted_keys/{N}", "`of_sorted`", 0.5)]
    for group, ours, theirs, title, most in rows:
        if wanted(group, ours):
            goal(f"{title} vs `Make`'s", ratios(group, ours, theirs), 3 if most < 0.5 else 2,
                 "x the time", f"≤ {most}x", lambda v, most=most: statistics.median(v) <= most,
                 "on the same keys, in the same processes")
    return goals


def builder_goals():
    """The rows of the builders, read from the results of the current level: building a set of
    10^6 and of 10^4 one element at a time, and emptying one of 10^6, against std::set's insert
    and erase on the same keys, in the same processes."""
    global goals
    goals = []
    if not wanted("builders"):
        return goals
    for op, size, what, most in [
            ("builder_add", N, "`builder.add` of 10^6 keys vs `std::set::insert`", 1.0),
            ("builder_add", CACHED_N, "`builder.add` of 10^4 keys vs `std::set::insert`", 1.2),
            ("builder_remove", N, "`builder.remove` emptying a set of 10^6 vs `std::set::erase`",
             1.0)]:
        note = ("random keys; emptied in another order than added" if op == "builder_remove"
                else "random keys, into an empty set")
        goal(what, ratios("builders", f"{op}/avlset/{size}", f"{op}/std/{size}"), 2, "x the time",
             f"≤ {most}x", lambda m, most=most: statistics.median(m) <= most, note)
        # The compact sets' builder, held to the same line, where the run measured it.
        if ran("builders", f"{op}/compact/{size}"):
            goal(f"compact {what}", ratios("builders", f"{op}/compact/{size}", f"{op}/std/{size}"),
                 2, "x the time", f"≤ {most}x",
                 lambda m, most=most: statistics.median(m) <= most, note)
    return goals


# The goals at each level, side by side: the -O3 build's rows, each with the -O2 -g build's figure
# and verdict for the same goal, or a dash for the scaling rows, which only the -O3 build runs.
# The notes are the -O3 build's. A quick run has the -O3 build alone, and no curve.
points = None if args.quick else scaling_points()
set_goals, map_goals = level_goals(points)
other_set_goals, other_map_goals = at_level(1, lambda: level_goals(None)) if OTHER else ([], [])
sized_rows = sized_goals()
other_sized_rows = at_level(1, sized_goals) if OTHER else []
compact_rows = compact_goals()
other_compact_rows = at_level(1, compact_goals) if OTHER else []
builder_rows = builder_goals()
other_builder_rows = at_level(1, builder_goals) if OTHER else []
version_rows = [] if args.quick else versions_goals()
other_version_rows = at_level(1, versions_goals) if OTHER else []
# What marks each table of a quick run as one.
QUICK_MARK = (f" (quick: {len(processes('add'))} processes, {LEVELS[0][0]} only)" if args.quick
              else "")


def side_by_side(title, rows, other_rows, absl=None):
    """The table of the rows, the other level's figure and verdict beside each where there is one;
    with absl, the title of the contender, a column per level of our figure over absl's."""
    if not any(row[5] for row in rows + other_rows):
        absl = None
    other = {row[0]: row for row in other_rows}
    levels = [LEVELS[0][0]] + ([LEVELS[1][0]] if OTHER else [])
    columns = [f"{level} | met" + (f" | vs {absl}, {level}" if absl else "") for level in levels]
    lines = [f"| {title}{QUICK_MARK} | " + " | ".join(columns) + " | target | note |",
             "|" + " --- |" * (3 + (len(levels) * (3 if absl else 2)))]
    for what, measured, target, verdict, note, against in rows:
        cells = [measured, verdict] + ([absl_cell(against)] if absl else [])
        if OTHER:
            _, other_measured, _, other_verdict, _, other_against = other.get(
                what, (what, "—", target, "—", "", None))
            cells += [other_measured, other_verdict] + ([absl_cell(other_against)] if absl else [])
        lines.append(f"| {what} | " + " | ".join(cells) + f" | {target} | {note} |")
    return lines


def absl_cell(against):
    if against is None:
        return "—"
    _, values, unit = against
    return f"{summary(values, 2)}{unit}"


def absl_line(rows, ours, theirs, persistent):
    """Under a table with an absl column: what absl's B-tree is ahead at, and what a persistent
    set or map gives for it, by the first level's medians."""
    measured = [against for *_, against in rows if against is not None]
    if not measured:
        return []
    ahead = [f"{label} ({statistics.median(values):.2f}{unit})" for label, values, unit in measured
             if statistics.median(values) > 1]
    behind = [f"{label} ({statistics.median(values):.2f}{unit})"
              for label, values, unit in measured if statistics.median(values) <= 1]
    text = (f"The columns vs {theirs} give {ours}'s time (or bytes) over {theirs}'s, in the same "
            f"processes: above 1, {theirs} is ahead. At {LEVELS[0][0]}, by the medians, {theirs} "
            f"is ahead at " + (", ".join(ahead) if ahead else "none of these") + "; "
            f"{ours} at " + (", ".join(behind) if behind else "none of them") + ". "
            f"{theirs}, a B-tree of many keys a node that each change writes in place, reads and "
            f"allocates less per element. What {ours} gives in exchange is persistence: "
            f"{persistent}.")
    return ["", text]


PERSISTENT_SET = ("O(1) snapshots, and versions that share their nodes; `union_`, `inter` and "
                  "`diff` in O(m log(n/m + 1)), with parallel forms; and thread-safe sharing, a "
                  "set never changing once made")
PERSISTENT_MAP = ("O(1) snapshots, and versions that share their nodes; `union_with`, `inter_with` "
                  "and `diff` in O(m log(n/m + 1)); and thread-safe sharing, a map never changing "
                  "once made")

SET_TITLE = "goal (n = 10^6, `int64_t`, random keys)"
MAP_TITLE = "goal for maps (n = 10^6, `int64_t` keys and values, random keys)"
table = side_by_side(SET_TITLE, set_goals, other_set_goals, "`absl::btree_set`")
table += absl_line(set_goals, "avlset", "`absl::btree_set`", PERSISTENT_SET)
if map_goals:
    table += [""] + side_by_side(MAP_TITLE, map_goals, other_map_goals, "`absl::btree_map`")
    table += absl_line(map_goals, "avlmap", "`absl::btree_map`", PERSISTENT_MAP)

# Each memory policy against std::set: time ratios (lower is faster), on sets far larger than
# the cache and on sets that fit in it. Not in a quick run, which runs one policy.
if not args.quick:
    table += ["", f"| memory policy: time against `std::set`, {LEVELS[0][0]} | "
              + " | ".join(title for _, title in POLICIES) + " |",
              "| --- |" + " --- |" * len(POLICIES)]
    operations = [("add", "build by `add`", ""), ("mem", "`mem`", ""),
                  ("union", "`union_`", "/{0}"), ("inter", "`inter`", "/{0}"),
                  ("diff", "`diff`", "/{0}")]
    for size, suffix, label in [(N, "", "10^6"), (CACHED_N, "_cached", "10^4")]:
        for op, title, twice in operations:
            sized = f"{size}" + twice.format(size)
            cells = [f"{summary(against_std(op + suffix, op, c, sized), 2)}x"
                     for c, _ in POLICIES]
            table.append(f"| {title}, n = {label} | " + " | ".join(cells) + " |")
    cells = [summary(bytes_per_element(c), 2) for c, _ in POLICIES]
    table.append(f"| heap bytes per element, n = 10^6 (`std::set`: "
                 f"{summary(bytes_per_element('std'), 2)}) | " + " | ".join(cells) + " |")
table_text = "\n".join(table) + "\n"
# In benchmarks.md alone, after the policy table.
sized_text = "\n".join(side_by_side("goal for sized and augmented sets (n = 10^6, `int64_t`, "
                                     "random keys)", sized_rows, other_sized_rows)) + "\n"
sized_text += "\n" + "\n".join(side_by_side(
    "goal for builders (`int64_t`, random keys)", builder_rows,
    other_builder_rows)) + "\n"
if compact_rows:
    sized_text += "\n" + "\n".join(side_by_side(
        "goal for compact sets, `Make_compact` against `Make` (n = 10^6, `int64_t`, random keys)",
        compact_rows, other_compact_rows)) + "\n"
if version_rows:
    sized_text += "\n" + "\n".join(side_by_side(
        "goal for versions (n = 10^6, `int64_t`, random keys)", version_rows,
        other_version_rows)) + "\n"

load = (f"Its load averages (1, 5, 15 minutes) before the benchmarks were built: "
        f"{text_of('load_before')}, after the runs: {text_of('load_after')}.")
if args.quick:
    conditions = (f"Medians over {len(processes('add'))} processes at {LEVELS[0][0]} alone "
                  f"(CMake's Release, by {text_of('compiler')}), each pinned to one core, with "
                  f"their range in brackets; {text_of('settings')}, where a full run takes the "
                  f"median of 3 in each of 5 processes and runs the -O2 -g build too. No goal is "
                  f"judged: that takes {MIN_PROCESSES} processes. The heap's bytes are counted in "
                  f"{plural(len(processes('memory')), 'process')}, as every one would count "
                  "them. Left out: the sets of 10^4, the memory policies, `union_` with a set of "
                  "10^3, the tree floor of a union, `of` and `of_sorted`, the maps, the sized "
                  "sets' `union_`, `inter`, `diff` and `add`, the versions and the scaling curve. "
                  f"The machine: {machine()}. {load}\n\n")
    quick_text = ("# Benchmarks, quick: `tools/bench --quick`\n\n" + conditions + table_text
                  + "\n" + sized_text)
    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / "quick.md").write_text(quick_text)
    print(quick_text, end="")
    sys.exit(0)

other_processes = at_level(1, lambda: len(processes("union")))
conditions = (f"Medians over {len(processes('union'))} processes at {LEVELS[0][0]} and "
              f"{other_processes} at {LEVELS[1][0]}, each pinned to one core, with their range in "
              f"brackets; each group of benchmarks ran its processes for the two builds in turn. "
              f"The {LEVELS[0][0]} build is CMake's Release and the {LEVELS[1][0]} build its "
              f"RelWithDebInfo, both by {text_of('compiler')}; the notes, the policy table and the "
              f"scaling rows and plot are the {LEVELS[0][0]} build's, and the scaling rows and "
              f"plot, a curve, come from one process. The machine: {machine()}; ratios against "
              f"`std::set` differ from one processor to another. {load}\n\n")

args.out.mkdir(parents=True, exist_ok=True)
(args.out / "benchmarks.md").write_text(
    "# Benchmarks against std::set, std::map and absl's B-trees\n\nWritten by `tools/bench`: each comparison run "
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
