"""Turns the benchmark results into the table of ratios against std::set and the scaling plot.

Usage: report.py RESULTS_DIR DOCS_DIR. Every figure is a ratio of medians measured in the same
process, so that a busy machine slows both sides alike.
"""
import json
import math
import pathlib
import re
import subprocess
import sys

results, docs = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
N = 1_000_000


def load(name):
    """Median real time (ns) and counters of each benchmark in one result file."""
    with open(results / f"{name}.json") as f:
        data = json.load(f)
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
    out = {}
    for b in data["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        out[b["run_name"]] = dict(b, time=b["real_time"] * scale[b["time_unit"]])
    return out


def time(group, name):
    return load(group)[name]["time"]


rows = []


def row(goal, measured, target, met, detail):
    rows.append((goal, measured, target, "yes" if met else "**no**", detail))


r = time("mem", "avlset_mem") / time("mem", "std_mem")
row("`mem` vs `std::set::count`, random lookups", f"{r:.3f}x the time", "≤ 1.0x", r <= 1.0, "")
r = time("add", "avlset_add") / time("add", "std_add")
row("build by `add` vs `std::set::insert`", f"{r:.2f}x the time", "≤ 2.5x", r <= 2.5, "")
union = load("union")
a = union[f"avlset_union/{N}"]["time"]
r = union[f"std_union/{N}"]["time"] / a
row("`union_` 10^6 ∪ 10^6 vs `std::set_union` of sets", f"{r:.1f}x faster", "≥ 2x", r >= 2, "")
r = a / union[f"vector_union/{N}"]["time"]
row("`union_` 10^6 ∪ 10^6 vs `std::set_union` of vectors", f"{r:.1f}x the time", "≤ 6x", r <= 6, "")
r = time("union_small", "std_union/1000") / time("union_small", "avlset_union/1000")
row("`union_` 10^6 ∪ 10^3 vs `std::set_union` of sets", f"{r:.0f}x faster", "≥ 100x", r >= 100, "")
r = time("inter", f"std_inter/{N}") / time("inter", f"avlset_inter/{N}")
row("`inter` vs `std::set_intersection` of sets", f"{r:.1f}x faster", "≥ 2x", r >= 2, "")
r = time("diff", f"std_diff/{N}") / time("diff", f"avlset_diff/{N}")
row("`diff` vs `std::set_difference` of sets", f"{r:.1f}x faster", "≥ 2x", r >= 2, "")
memory = load("memory")
ours = memory["avlset_memory/iterations:1"]["bytes_per_element"]
theirs = memory["std_memory/iterations:1"]["bytes_per_element"]
row("heap per element, set built by `add`", f"{ours:.2f} bytes", "≤ 32", ours <= 32.005,
    f"`std::set`: {theirs:.2f}")

scaling = load("scaling")
points = []
for name, b in scaling.items():
    m = re.fullmatch(r"scaling_avlset_union/(\d+)", name)
    if m:
        size = int(m.group(1))
        std = scaling[f"scaling_std_union/{size}"]["time"]
        points.append((size, b["time"], b["time"] / (size * math.log2(N / size + 1)), std,
                       b["compares_per_work"]))
points.sort()
per_work = [p[2] for p in points]
spread = max(per_work) / min(per_work)
row("`union_` time / (m·log2(n/m + 1)), m = 1 … n", f"spread {spread:.2f}", "≤ 2", spread <= 2,
    f"{min(per_work):.0f} to {max(per_work):.0f} ns per unit")
compares = [p[4] for p in points]
spread = max(compares) / min(compares)
row("`union_` comparisons / (m·log2(n/m + 1)), m = 1 … n", f"spread {spread:.2f}", "≤ 2",
    spread <= 2, f"{min(compares):.2f} to {max(compares):.2f} per unit")

docs.mkdir(exist_ok=True)
table = ["| goal (n = 10^6, `int64_t`, random keys) | measured | target | met | note |",
         "| --- | --- | --- | --- | --- |"]
table += ["| " + " | ".join(r) + " |" for r in rows]
table_text = "\n".join(table) + "\n"
(docs / "benchmarks.md").write_text(
    "# Benchmarks against std::set\n\nWritten by `tools/bench`: medians of repeated runs, each "
    "comparison in a process of its own, both sides measured in the same process.\n\n"
    + table_text + "\n![union_ time against m](union_scaling.png)\n")

# The README shows the same table between its markers.
readme = pathlib.Path("README.md")
text = readme.read_text()
begin, end = "<!-- benchmarks: begin -->\n", "<!-- benchmarks: end -->\n"
if begin in text and end in text:
    head, rest = text.split(begin, 1)
    readme.write_text(head + begin + table_text + end + rest.split(end, 1)[1])

data = results / "scaling.dat"
c = sorted(per_work)[len(per_work) // 2]
data.write_text("".join(f"{m} {t / 1e6} {c * m * math.log2(N / m + 1) / 1e6} {s / 1e6}\n"
                        for m, t, _, s, _ in points))
subprocess.run(["gnuplot"], check=True, input=f"""
set terminal pngcairo size 900,600 noenhanced
set output '{docs / "union_scaling.png"}'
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
