"""Turns the benchmark results into the tables of ratios against std::set and std::map, and the
scaling plot.

Usage: report.py RESULTS_DIR OUT_DIR [--readme README.md]

Writes OUT_DIR/benchmarks.md and OUT_DIR/union_scaling.png; with --readme, also puts the tables
between the README's markers. Every figure is a ratio of medians measured in the same process, so
that a busy machine slows both sides alike.
"""
import argparse
import json
import math
import pathlib
import re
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


loaded = {}


def result(group, name):
    """The median of benchmark `name` in results/group.json, with its time in ns."""
    if group not in loaded:
        path = args.results / f"{group}.json"
        if not path.exists():
            missing(f"no results in {path}")
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
        try:
            loaded[group] = {
                b["run_name"]: dict(b, time=b["real_time"] * scale[b["time_unit"]])
                for b in json.loads(path.read_text())["benchmarks"]
                if b.get("aggregate_name") == "median"
            }
        except (json.JSONDecodeError, KeyError) as e:
            missing(f"{path} is not a complete benchmark result ({e})")
    if name not in loaded[group]:
        missing(f"no median of {name} in {args.results / group}.json")
    return loaded[group][name]


def time(group, name):
    return result(group, name)["time"]


def ratio(group, op, contender, size):
    """The contender's time against std::set's for the same operation, in the same process."""
    return time(group, f"{op}/{contender}/{size}") / time(group, f"{op}/std/{size}")


goals = []


def goal(what, measured, target, met, note=""):
    goals.append((what, measured, target, "yes" if met else "**no**", note))


r = ratio("mem", "mem", "avlset", N)
goal("`mem` vs `std::set::count`, random lookups", f"{r:.3f}x the time", "≤ 1.0x", r <= 1.0)
r = ratio("add", "add", "avlset", N)
goal("build by `add` vs `std::set::insert`", f"{r:.2f}x the time", "≤ 2.5x", r <= 2.5)
r = 1 / ratio("union", "union", "avlset", f"{N}/{N}")
goal("`union_` 10^6 ∪ 10^6 vs `std::set_union` of sets", f"{r:.1f}x faster", "≥ 2x", r >= 2)
r = time("union", f"union/avlset/{N}/{N}") / time("union", f"union/vector/{N}/{N}")
goal("`union_` 10^6 ∪ 10^6 vs `std::set_union` of vectors", f"{r:.1f}x the time", "≤ 6x", r <= 6)
r = 1 / ratio("union_small", "union", "avlset", f"{N}/1000")
goal("`union_` 10^6 ∪ 10^3 vs `std::set_union` of sets", f"{r:.0f}x faster", "≥ 100x", r >= 100)
r = 1 / ratio("inter", "inter", "avlset", f"{N}/{N}")
goal("`inter` vs `std::set_intersection` of sets", f"{r:.1f}x faster", "≥ 2x", r >= 2)
r = 1 / ratio("diff", "diff", "avlset", f"{N}/{N}")
goal("`diff` vs `std::set_difference` of sets", f"{r:.1f}x faster", "≥ 2x", r >= 2)

# Construction from a vector of 10^6 keys: against std::set's range constructor, and against the
# floor of each: sorting a copy for unsorted keys, copying the vector for sorted ones.
r = time("of", f"of/avlset/{N}") / time("of", f"of/std/{N}")
goal("`of(r)`, shuffled keys, vs `std::set`'s range constructor", f"{r:.2f}x the time", "≤ 0.5x",
     r <= 0.5)
r = time("of", f"of/avlset/{N}") / time("of", f"of/sort_unique/{N}")
goal("`of(r)`, shuffled keys, vs `std::sort` + `std::unique` of a copy", f"{r:.2f}x the time",
     "≤ 1.3x", r <= 1.3)
r = time("of_sorted", f"of_sorted/avlset/{N}") / time("of_sorted", f"of_sorted/std/{N}")
goal("`of_sorted(r)` vs `std::set`'s range constructor, sorted keys", f"{r:.2f}x the time",
     "≤ 0.5x", r <= 0.5)
r = time("of_sorted", f"of_sorted/avlset/{N}") / time("of_sorted", f"of_sorted/copy/{N}")
w = time("of_sorted", f"of_sorted/node_writes/{N}") / time("of_sorted", f"of_sorted/copy/{N}")
f = time("of_sorted", f"of_sorted/avlset/{N}") / time("of_sorted", f"of_sorted/node_writes/{N}")
goal("`of_sorted(r)` vs copying the vector", f"{r:.1f}x the time", "≤ 4x", r <= 4,
     f"writing the 32-byte nodes alone: {w:.1f}x the copy; `of_sorted`: {f:.1f}x that")


def bytes_per_element(contender):
    return result("memory", f"memory/{contender}/{N}/iterations:1")["bytes_per_element"]


ours = bytes_per_element("avlset")
goal("heap per element, set built by `add`", f"{ours:.2f} bytes", "≤ 32", ours <= 32.005,
     f"`std::set`: {bytes_per_element('std'):.2f}")

points = []
result("scaling", "scaling/avlset/1")  # loads the group, or says what is missing
for name, b in loaded["scaling"].items():
    m = re.fullmatch(r"scaling/avlset/(\d+)", name)
    if m:
        size = int(m.group(1))
        std = time("scaling", f"scaling/std/{size}")
        if "compares_per_work" not in b:
            missing(f"{name} in {args.results / 'scaling'}.json counts no comparisons")
        points.append((size, b["time"], b["time"] / (size * math.log2(N / size + 1)), std,
                       b["compares_per_work"]))
points.sort()
per_work = [p[2] for p in points]
spread = max(per_work) / min(per_work)
goal("`union_` time / (m·log2(n/m + 1)), m = 1 … n", f"spread {spread:.2f}", "≤ 2", spread <= 2,
     f"{min(per_work):.0f} to {max(per_work):.0f} ns per unit")
compares = [p[4] for p in points]
spread = max(compares) / min(compares)
goal("`union_` comparisons / (m·log2(n/m + 1)), m = 1 … n", f"spread {spread:.2f}", "≤ 2",
     spread <= 2, f"{min(compares):.2f} to {max(compares):.2f} per unit")

set_goals, goals = goals, []

# The maps against std::map, keys and values int64_t, in processes of their own.
r = time("map_find", f"map_find/avlmap/{N}") / time("map_find", f"map_find/std_map/{N}")
goal("`find` vs `std::map::find`, random lookups", f"{r:.3f}x the time", "≤ 1.0x", r <= 1.0)
r = time("map_add", f"map_add/avlmap/{N}") / time("map_add", f"map_add/std_map/{N}")
goal("build by `add` vs `std::map::insert_or_assign`", f"{r:.2f}x the time", "≤ 2.5x", r <= 2.5)
r = (time("map_union_with", f"map_union_with/std_map/{N}")
     / time("map_union_with", f"map_union_with/avlmap/{N}"))
f = (time("map_union_with", f"map_union_with/avlmap/{N}")
     / time("map_union_with", f"map_union_with/floor/{N}"))
goal("`union_with` 10^6 ∪ 10^6 vs merging two `std::map`s into a third", f"{r:.2f}x faster",
     "≥ 2x", r >= 2, f"`union_with`: {f:.2f}x the floor of any tree (reading both in order, "
     "merging, building the balanced result)")
ours = bytes_per_element("avlmap")
goal("heap per binding, map built by `add`", f"{ours:.2f} bytes", "≤ 40", ours <= 40.05,
     f"`std::map`: {bytes_per_element('std_map'):.2f}")
map_goals = goals

table = ["| goal (n = 10^6, `int64_t`, random keys) | measured | target | met | note |",
         "| --- | --- | --- | --- | --- |"]
table += ["| " + " | ".join(g) + " |" for g in set_goals]
table += ["", "| goal for maps (n = 10^6, `int64_t` keys and values, random keys) | measured "
          "| target | met | note |", "| --- | --- | --- | --- | --- |"]
table += ["| " + " | ".join(g) + " |" for g in map_goals]

# Each memory policy against std::set: time ratios (lower is faster), on sets far larger than
# the cache and on sets that fit in it.
table += ["", "| memory policy: time against `std::set` | "
          + " | ".join(title for _, title in POLICIES) + " |",
          "| --- |" + " --- |" * len(POLICIES)]
operations = [("add", "build by `add`", ""), ("mem", "`mem`", ""),
              ("union", "`union_`", "/{0}"), ("inter", "`inter`", "/{0}"),
              ("diff", "`diff`", "/{0}")]
for size, suffix, label in [(N, "", "10^6"), (CACHED_N, "_cached", "10^4")]:
    for op, title, twice in operations:
        sized = f"{size}" + twice.format(size)
        cells = [f"{ratio(op + suffix, op, c, sized):.2f}x" for c, _ in POLICIES]
        table.append(f"| {title}, n = {label} | " + " | ".join(cells) + " |")
cells = [f"{bytes_per_element(c):.2f}" for c, _ in POLICIES]
table.append(f"| heap bytes per element, n = 10^6 (`std::set`: "
             f"{bytes_per_element('std'):.2f}) | " + " | ".join(cells) + " |")
table_text = "\n".join(table) + "\n"

args.out.mkdir(parents=True, exist_ok=True)
(args.out / "benchmarks.md").write_text(
    "# Benchmarks against std::set and std::map\n\nWritten by `tools/bench`: medians of repeated "
    "runs, each comparison in a process of its own, both sides measured in the same process.\n\n"
    + table_text + "\n![union_ time against m](union_scaling.png)\n")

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
    args.readme.write_text(head + begin + table_text + end + rest.split(end, 1)[1])
