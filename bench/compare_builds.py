#!/usr/bin/env python3
"""Compares benchmark figures of two or more builds in interleaved rounds.

Each side is a zelk_bench program, optionally with environment settings of its
own. Every round runs each side once with the same filter, in an order that
turns from round to round (A B C, C B A, B C A, ...), so that a busy spell on
the machine slows all sides alike. For every counter that matches --counters
the figure is each side's value over the first side's in the same round; the
report gives the median ratio, the middle half (p25..p75) and the extremes,
as bench/interleaved_rounds.hpp does inside one program.

  bench/compare_builds.py --rounds 4 \\
      --side base=/work/wt/base/build/release/bench/zelk_bench \\
      --side after=build/release/bench/zelk_bench \\
      --side capped=build/release/bench/zelk_bench:MALLOC_ARENA_MAX=2 \\
      --filter 'X11HostPipeline1080p|X11Passthrough1080p|FileTransfer1GiB/video:0|FileTransferOwnProcesses'
"""
import argparse
import json
import os
import re
import subprocess
import sys


def run_side(program, env, flt):
    full_env = dict(os.environ)
    full_env.update(env)
    out = subprocess.run([program, f"--benchmark_filter={flt}", "--benchmark_format=json"], env=full_env,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, check=False)
    figures = {}
    try:
        report = json.loads(out.stdout)
    except json.JSONDecodeError:
        return figures
    for b in report.get("benchmarks", []):
        if b.get("error_occurred"):
            continue
        for key, value in b.items():
            if isinstance(value, (int, float)) and not isinstance(value, bool):
                figures[(b["name"], key)] = float(value)
    return figures


def spread(values):
    v = sorted(values)
    at = lambda q: v[int(q * (len(v) - 1) + 0.5)]
    return at(0.5), at(0.25), at(0.75), v[0], v[-1]


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--side", action="append", required=True, help="NAME=PROGRAM[:VAR=VALUE,...]")
    p.add_argument("--filter", required=True)
    p.add_argument("--rounds", type=int, default=4)
    p.add_argument("--counters", default=r"^(fps|fps_with_viewer|viewer_fps|engine_MB/s|wire_MB/s)$",
                   help="regex of the counters compared")
    args = p.parse_args()

    sides = []
    for s in args.side:
        name, rest = s.split("=", 1)
        program, _, settings = rest.partition(":")
        env = dict(kv.split("=", 1) for kv in settings.split(",") if kv)
        sides.append((name, program, env))
    wanted = re.compile(args.counters)
    ratios = {}  # (side, benchmark, counter) -> [ratio per round]
    values = {}  # (side, benchmark, counter) -> [value per round]
    for r in range(args.rounds):
        k = len(sides)
        order = list(range(k)) if r % 2 == 0 else list(reversed(range(k)))
        order = order[r // 2 % k:] + order[:r // 2 % k]
        seen = {}
        for i in order:
            name, program, env = sides[i]
            seen[i] = run_side(program, env, args.filter)
            print(f"round {r + 1} {name}: {len(seen[i])} figures", file=sys.stderr, flush=True)
        for i in range(k):
            for key, v in seen[i].items():
                if not wanted.search(key[1]):
                    continue
                values.setdefault((sides[i][0],) + key, []).append(v)
                base = seen[0].get(key)
                if i > 0 and base:
                    ratios.setdefault((sides[i][0],) + key, []).append(v / base)
    load = os.getloadavg()[0]
    print(f"{args.rounds} rounds, sides {', '.join(s[0] for s in sides)}; ratio = side / {sides[0][0]} "
          f"in the same round; load1 at the end {load:.1f}")
    for key in sorted(values):
        med, *_ = spread(values[key])
        line = f"{key[0]:>8} {key[1]:<55} {key[2]:<22} median {med:10.4g}"
        if key in ratios:
            m, p25, p75, lo, hi = spread(ratios[key])
            line += f"   ratio {m:.4g} (p25 {p25:.4g}, p75 {p75:.4g}, min {lo:.4g}, max {hi:.4g}, n={len(ratios[key])})"
        print(line)


if __name__ == "__main__":
    main()
