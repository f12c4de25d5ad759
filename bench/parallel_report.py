"""Turns the parallel benchmark's results into the speedup table and plot.

Usage: parallel_report.py RESULTS.json OUT_DIR LOAD.txt ONE_THREAD.json...

Writes OUT_DIR/parallel.md and OUT_DIR/parallel_speedup.png. Every speedup is the sequential
member's median time over the parallel form's, both measured in the same process on the same
trees. The speedups on one thread are the median over the ONE_THREAD processes, with their range.
LOAD.txt holds the machine's load averages before and after the runs.
"""
import json
import pathlib
import statistics
import subprocess
import sys

if len(sys.argv) < 5:
    sys.exit(__doc__)
results, out, load = (pathlib.Path(a) for a in sys.argv[1:4])
one_thread = [pathlib.Path(a) for a in sys.argv[4:]]
scale = {"ns": 1e-6, "us": 1e-3, "ms": 1, "s": 1e3}


def medians(path):
    """Each benchmark's median time in ms where it has repetitions, else its one run."""
    runs = {}
    for b in json.loads(path.read_text())["benchmarks"]:
        name = b["run_name"].split("/iterations:")[0]
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        if b.get("run_type") == "iteration" and name in runs:
            continue
        runs[name] = dict(b, ms=b["real_time"] * scale[b["time_unit"]])
    return runs


runs = medians(results)
processes = [medians(path) for path in one_thread]


def ms(name, found=runs, where=results):
    if name not in found:
        sys.exit(f"parallel_report.py: no median of {name} in {where}")
    return found[name]["ms"]


def one_thread_speedup(op, n):
    """The median and range over processes of the member's time over the parallel form's."""
    ratios = [ms(f"{op}/seq/{n}/1", p, path) / ms(f"{op}/par/{n}/1", p, path)
              for p, path in zip(processes, one_thread)]
    return statistics.median(ratios), min(ratios), max(ratios)


threads = sorted({int(name.split("/")[-1]) for name in runs if name.startswith("union/par/")})
table = ["| operation, n = m | sequential (ms) | p = 1, over processes | "
         + " | ".join(f"p = {p}" for p in threads[1:]) + " | goal | met | held (MiB) |",
         "| --- | --- | --- |" + " --- |" * (len(threads) - 1) + " --- | --- | --- |"]
points = {}
for n, label, share in [(10_000_000, "10^7", 0.6), (1_000_000, "10^6", 0.4)]:
    for op in ["union", "inter", "diff"]:
        seq = ms(f"{op}/seq/{n}/1")
        speedups = [seq / ms(f"{op}/par/{n}/{p}") for p in threads[1:]]
        alone, lowest, highest = one_thread_speedup(op, n)
        points[(op, label)] = [alone] + speedups
        met = all(s >= share * p for s, p in zip(speedups, threads[1:])) and alone >= 1 / 1.05
        table.append(f"| `{op}`, {label} | {seq:.0f} | {alone:.3f}x [{lowest:.3f}, {highest:.3f}] | "
                     + " | ".join(f"{s:.2f}x" for s in speedups)
                     + f" | ≥ {share}·p, p = 1 within 5 % | {'yes' if met else '**no**'} | "
                     + f"{max(runs[f'{op}/par/{n}/{p}']['held_MiB'] for p in threads):.1f} |")

n = 10_000_000
table += ["", "| `of(r)`, 10^7 shuffled keys | " + " | ".join(f"p = {p}" for p in threads) + " |",
          "| --- |" + " --- |" * len(threads)]
table.append("| `of(par, r)`, ms | " + " | ".join(f"{ms(f'of/par/{n}/{p}'):.0f}" for p in threads)
             + " |")
table.append("| `std::sort(par)` of a copy, ms | "
             + " | ".join(f"{ms(f'of/std_sort_par/{n}/{p}'):.0f}" for p in threads) + " |")
table.append(f"| on one core: `of(r)` {ms(f'of/seq/{n}/1'):.0f} ms, `std::sort` of a copy "
             f"{ms(f'of/std_sort/{n}/1'):.0f} ms |" + " |" * len(threads))

held = max(runs[name]["held_MiB"] for name in runs if "/par/" in name)
table += ["", "held: what the pools of every thread, the workers' included, hold once the results "
          "are dropped, beyond the operands, at most over the runs of each row: a worker's pool "
          f"keeps its slabs while the worker lives. At most {held:.1f} MiB over all the parallel "
          "runs, `of` included."]

grains = sorted({int(name.split("/")[2]) for name in runs if name.startswith("grain/")})
cores = threads[-1]
table += ["", "| grain height | " + " | ".join(str(g) for g in grains) + " |",
          "| --- |" + " --- |" * len(grains)]
for n, label in [(1_000_000, "10^6"), (10_000_000, "10^7")]:
    for p in [1, cores]:
        table.append(f"| `union_` {label}, p = {p}, ms | " + " | ".join(
            f"{ms(f'grain/union/{g}/{n}/{p}'):.0f}" for g in grains) + " |")
    table.append(f"| `union_` {label}, sequential member, ms | {ms(f'union/seq/{n}/1'):.0f} |"
                 + " |" * (len(grains) - 1))
text = "\n".join(table) + "\n"

out.mkdir(parents=True, exist_ok=True)
(out / "parallel.md").write_text(
    "# The parallel forms against the sequential members\n\nWritten by `tools/bench-parallel`: "
    "medians of repeated runs in one process; speedup is the sequential member's time over the "
    "parallel form's on the same trees. On one thread, where the two differ by less than one "
    f"process's noise, it is the median over {len(processes)} processes pinned to one core, with "
    "the range in brackets. Machine load averages (1, 5, 15 minutes): "
    + "; ".join(load.read_text().split("\n")).strip("; ") + ".\n\n" + text
    + "\n![speedup against threads](parallel_speedup.png)\n")
data = out / "parallel_speedup.dat"
data.write_text("".join(f"{p} " + " ".join(f"{points[k][i]:.3f}" for k in sorted(points)) + "\n"
                        for i, p in enumerate(threads)))
columns = ", \\\n     ".join(f"'' using 1:{i + 2} with linespoints title '{op} {label}'"
                           for i, (op, label) in enumerate(sorted(points)))
subprocess.run(["gnuplot"], check=True, text=True, input=f"""
set terminal pngcairo size 900,600 noenhanced
set output '{out / "parallel_speedup.png"}'
set title 'parallel union_, inter and diff of random int64_t sets, n = m'
set xlabel 'threads p'
set ylabel 'speedup over the sequential member'
set key top left
set grid
plot '{data}' using 1:1 with lines dashtype 2 title 'ideal', \\
     {columns}
""")
data.unlink()
print(text)
