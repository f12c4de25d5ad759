"""Turns the parallel benchmark's results into the speedup table and plot.

Usage: parallel_report.py RESULTS.json OUT_DIR LOAD.txt [ONE_THREAD.json...]

Writes OUT_DIR/parallel.md, OUT_DIR/parallel_speedup.png for Make's rows and
OUT_DIR/parallel_compact_speedup.png for the compact sets' rows, of those that RESULTS.json holds:
Make's tables need all of Make's rows and the ONE_THREAD files; the compact sets' table shows the
rows there are. Every speedup is the sequential member's median time over the parallel form's, both
measured in the same process on the same trees. Make's speedups on one thread are the median over
the ONE_THREAD processes, with their range. LOAD.txt holds the machine's load averages before and
after the runs.
"""
import json
import pathlib
import statistics
import subprocess
import sys

if len(sys.argv) < 4:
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


make = any(name.startswith("union/par/") for name in runs)
compact = any("/compact_par/" in name for name in runs)
if not make and not compact:
    sys.exit(f"parallel_report.py: neither Make's rows nor the compact sets' in {results}")
if make and not processes:
    sys.exit("parallel_report.py: Make's rows need the one-thread processes' results")
text = ""
if make:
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
            table.append(f"| `{op}`, {label} | {seq:.0f} | "
                         f"{alone:.3f}x [{lowest:.3f}, {highest:.3f}] | "
                         + " | ".join(f"{s:.2f}x" for s in speedups)
                         + f" | ≥ {share}·p, p = 1 within 5 % | {'yes' if met else '**no**'} | "
                         + f"{max(runs[f'{op}/par/{n}/{p}']['held_MiB'] for p in threads):.1f} |")

    n = 10_000_000
    table += ["", "| `of(r)`, 10^7 shuffled keys | "
              + " | ".join(f"p = {p}" for p in threads) + " |",
              "| --- |" + " --- |" * len(threads)]
    table.append("| `of(par, r)`, ms | "
                 + " | ".join(f"{ms(f'of/par/{n}/{p}'):.0f}" for p in threads)
                 + " |")
    table.append("| `std::sort(par)` of a copy, ms | "
                 + " | ".join(f"{ms(f'of/std_sort_par/{n}/{p}'):.0f}" for p in threads) + " |")
    table.append(f"| on one core: `of(r)` {ms(f'of/seq/{n}/1'):.0f} ms, `std::sort` of a copy "
                 f"{ms(f'of/std_sort/{n}/1'):.0f} ms |" + " |" * len(threads))

    # Whole steps of a parallel program at 10^7: each parallel form against its member, where a
    # result is dropped by its handle's destructor, the drop timed with it.
    table += ["", "| step, 10^7 random keys | sequential (ms) | "
              + " | ".join(f"p = {p}" for p in threads) + " | goal | met |",
              "| --- | --- |" + " --- |" * len(threads) + " --- | --- |"]


    def speedup_row(label, seq_name, par_name, goal="≥ 0.6·p", extra=None, one_thread_op=None,
                    plotted=None):
        seq = ms(seq_name)
        speedups = [seq / ms(par_name.format(p=p)) for p in threads]
        if plotted is not None:
            points[plotted] = speedups
        met = all(s >= 0.6 * p for s, p in zip(speedups[1:], threads[1:]))
        if extra is not None:
            met = met and extra
        cells = [f"{s:.2f}x" for s in speedups]
        if one_thread_op is not None:
            alone, lowest, highest = one_thread_speedup(one_thread_op, n)
            cells[0] = f"{alone:.3f}x [{lowest:.3f}, {highest:.3f}], over processes"
        table.append(f"| {label} | {seq:.0f} | " + " | ".join(cells)
                     + f" | {goal} | {'yes' if met else '**no**'} |")


    speedup_row("drop of a set built by `of(par, r)`, against the drop of one built by `of(r)`",
                f"drop/seq/{n}/1", f"drop/par/{n}/{{p}}", one_thread_op="drop",
                plotted=("drop", "10^7"))
    floor = [ms(f"drop/seq/{n}/1") / ms(f"drop/touch_memory/{n}/{p}") for p in threads]
    table.append("| the floor: touching as much memory as that drop, against the drop | "
                 f"{ms(f'drop/seq/{n}/1'):.0f} | " + " | ".join(f"{f:.2f}x" for f in floor)
                 + " | — | — |")
    for op in ["union", "inter", "diff"]:
        speedup_row(f"`{op}` with the drop of its result", f"{op}_drop/seq/{n}/1",
                    f"{op}_drop/par/{n}/{{p}}", plotted=(f"{op} and drop", "10^7"))
    against_sort = [ms(f"of/par/{n}/{p}") / ms(f"of/std_sort_par/{n}/{p}") for p in threads]
    speedup_row("`of(par, r)`, 10^7 shuffled keys", f"of/seq/{n}/1", f"of/par/{n}/{{p}}",
                "≥ 0.6·p, ≤ 1.3x `std::sort(par)`", all(a <= 1.3 for a in against_sort))
    table.append("| `of(par, r)` against `std::sort(par)` of a copy, time | | "
                 + " | ".join(f"{a:.2f}x" for a in against_sort) + " | ≤ 1.3x | "
                 + ("yes" if all(a <= 1.3 for a in against_sort) else "**no**") + " |")
    speedup_row("`of_sorted(par, r)`, 10^7 increasing keys", f"of_sorted/seq/{n}/1",
                f"of_sorted/par/{n}/{{p}}")
    remote = ms("free/built_elsewhere/1000000/1") / ms("free/built_here/1000000/1")
    table.append(f"| freeing 10^6 nodes built on another thread, against 10^6 of one's own, time | "
                 f"{ms('free/built_here/1000000/1'):.1f} | {remote:.2f}x |"
                 + " |" * (len(threads) - 1)
                 + f" ≤ 1.2x | {'yes' if remote <= 1.2 else '**no**'} |")

    held = max(runs[name]["held_MiB"] for name in runs
               if "/par/" in name and "held_MiB" in runs[name])
    table += ["", "held: what the pools of every thread, the workers' included, hold once the "
              "results are dropped, beyond the operands, at most over the runs of each row: a "
              "worker's pool keeps its slabs while the worker lives. At most "
              f"{held:.1f} MiB over all the parallel runs, `of` included."]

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

# The compact sets' parallel forms against their own members, in the same process: p = 1 too.
compact_text = ""
compact_points = {}
if compact:
    compact_threads = sorted({int(name.split("/")[-1]) for name in runs
                              if "/compact_par/" in name})
    largest = compact_threads[-1]
    goal = 0.6 * largest
    compact_table = [
        "Goal for the compact sets: at least 0.6·p over its own sequential members at 10^7 on "
        f"all cores, here p = {largest}: at least {goal:.1f}x. `Make` at p = {largest}: `Make`'s "
        "parallel form over its own member in the same run, where it has one.", "",
        "| `Make_compact`, against its own member | sequential (ms) | "
        + " | ".join(f"p = {p}" for p in compact_threads)
        + f" | `Make` at p = {largest} | goal met at p = {largest} | held (MiB) |",
        "| --- | --- |" + " --- |" * len(compact_threads) + " --- | --- | --- |"]
    for n, label in [(10_000_000, "10^7"), (1_000_000, "10^6")]:
        for op, title in [("union", "`union_`"), ("inter", "`inter`"), ("diff", "`diff`"),
                          ("filter", "`filter`, the even keys"), ("of", "`of(r)`, shuffled keys"),
                          ("of_sorted", "`of_sorted(r)`, increasing keys")]:
            if f"{op}/compact_seq/{n}/1" not in runs:
                continue
            seq = ms(f"{op}/compact_seq/{n}/1")
            speedups = [seq / ms(f"{op}/compact_par/{n}/{p}") for p in compact_threads]
            make_seq, make_par = f"{op}/seq/{n}/1", f"{op}/par/{n}/{largest}"
            beside = (f"{ms(make_seq) / ms(make_par):.2f}x"
                      if make_seq in runs and make_par in runs else "—")
            if n == 10_000_000:
                compact_points[op] = speedups
                met = "met" if speedups[-1] >= goal else "**not met**"
            else:
                met = "— (goal at 10^7)"
            held = max(runs[f"{op}/compact_par/{n}/{p}"]["held_MiB"] for p in compact_threads)
            compact_table.append(f"| {title}, {label} | {seq:.0f} | "
                                 + " | ".join(f"{s:.2f}x" for s in speedups)
                                 + f" | {beside} | {met} | {held:.1f} |")
    compact_text = "\n".join(compact_table) + "\n"

out.mkdir(parents=True, exist_ok=True)
if make:
    intro = ("Written by `tools/bench-parallel`: medians of repeated runs in one process; speedup "
             "is the sequential member's time over the parallel form's on the same trees. On one "
             "thread, where the two differ by less than one process's noise, it is the median "
             f"over {len(processes)} processes pinned to one core, with the range in brackets.")
else:
    intro = ("Written by `tools/bench-parallel --compact`: the compact sets' rows alone; "
             "medians of repeated runs in one process; speedup is the sequential member's time "
             "over the parallel form's on the same trees.")
document = ("# The parallel forms against the sequential members\n\n" + intro
            + " Machine load averages (1, 5, 15 minutes): "
            + "; ".join(load.read_text().split("\n")).strip("; ") + ".\n\n")
if make:
    document += text + "\n![speedup against threads](parallel_speedup.png)\n"
if compact:
    document += ("\n" if make else "") + compact_text
    if compact_points:
        document += "\n![compact sets' speedup against threads](parallel_compact_speedup.png)\n"
(out / "parallel.md").write_text(document)


def plot(points, threads, name, title, goal=False):
    """Writes OUT_DIR/name: each of points' speedups against threads, beside the ideal."""
    data = out / name.replace(".png", ".dat")
    data.write_text("".join(f"{p} " + " ".join(f"{points[k][i]:.3f}" for k in sorted(points))
                            + "\n" for i, p in enumerate(threads)))
    columns = ", \\\n     ".join(
        f"'' using 1:{i + 2} with linespoints title '{' '.join(k) if isinstance(k, tuple) else k}'"
        for i, k in enumerate(sorted(points)))
    if goal:
        columns += ", \\\n     0.6 * x with lines dashtype 3 title 'goal, 0.6·p'"
    subprocess.run(["gnuplot"], check=True, text=True, input=f"""
set terminal pngcairo size 900,600 noenhanced
set output '{out / name}'
set title '{title}'
set xlabel 'threads p'
set ylabel 'speedup over the sequential member'
set key top left
set grid
plot '{data}' using 1:1 with lines dashtype 2 title 'ideal', \\
     {columns}
""")
    data.unlink()


if make:
    plot(points, threads, "parallel_speedup.png", "parallel union_, inter and diff of random "
         "int64_t sets, n = m, alone and with the drop of their results")
if compact_points:
    plot(compact_points, compact_threads, "parallel_compact_speedup.png", "compact sets: the "
         "parallel forms against their own members, 10^7 random int64_t", goal=True)
print(text + ("\n" if make and compact else "") + compact_text, end="")
