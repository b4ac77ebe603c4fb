#!/usr/bin/env python3
"""Runs zelk-bench-ffi-reach scenarios in rounds and gives each figure's median.

Each --scenario is one command line of the program (mode and arguments). Every
round runs each scenario once on each --side (a name and environment settings,
usually LD_LIBRARY_PATH and ZELK_RENDEZVOUS_BIN of a build). The scenarios of a
round, and the sides of each scenario, come in an order that turns from round
to round as compare_builds.py does, so that a busy spell slows all of them
alike. Numeric "name value" lines are figures; text lines
(present_reply, present_K_reply, b_reply, reply, attempt, viewer and stranger
lines, ...) are kept per round. The report, Markdown, lists each round's
figures and the median, and for a second side the median ratio to the first.

  B=/work/before/build/release
  bench/reach_rounds.py --program build/release/bench/zelk-bench-ffi-reach --rounds 3 \\
      --side before:LD_LIBRARY_PATH=$B/core/zelk-ffi,ZELK_RENDEZVOUS_BIN=$B/server/zelk-rendezvous \\
      --scenario 'departed 8 --kill-after 0.6 --wrong-password' --scenario wrongpw3 --out reach.md
  ... --scenario 'present 6 --relay' --scenario door \\
      --scenario 'flood 1 --relay --devices 6 --period 3 --silent-legs --present-at 10,25'
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import time

NUMBER = re.compile(r"^([A-Za-z_][A-Za-z0-9_]*) (-?[0-9]+(?:\.[0-9]+)?)$")
# Lines kept as text: the replies and the per-attempt lines.
TEXT = re.compile(r"^(present_reply|present_[0-9]+_reply|reply|b_reply|paired_reply|unpaired_reply|attempt|"
                  r"in_after_ended|next_refused|viewer|stranger|flood_last_refusal|viewer_ended_by) ")


def run_once(program, scenario, env, log):
    full = dict(os.environ)
    full.update(env)
    start = time.monotonic()
    out = subprocess.run([program] + scenario.split(), env=full, stdout=subprocess.PIPE, stderr=log, text=True,
                         check=False)
    seconds = time.monotonic() - start
    figures, texts = {}, []
    for line in out.stdout.splitlines():
        m = NUMBER.match(line)
        if m:
            figures[m.group(1)] = float(m.group(2))
        elif TEXT.match(line):
            texts.append(line)
    return out.returncode, seconds, figures, texts


def turning(k, r):
    """The order of k runs in round r: reversed every other round and rotated, so that each
    takes every place in turn."""
    order = list(range(k)) if r % 2 == 0 else list(reversed(range(k)))
    return order[r // 2 % k:] + order[:r // 2 % k]


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--program", required=True, help="zelk-bench-ffi-reach")
    p.add_argument("--side", action="append", required=True, help="NAME[:VAR=VALUE,...]")
    p.add_argument("--scenario", action="append", required=True, help="mode and arguments, e.g. 'flood 2 --relay'")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--out", help="Markdown report (appended); stdout otherwise")
    p.add_argument("--log", default="/dev/null", help="where the program's stderr goes (appended)")
    args = p.parse_args()

    sides = []
    for s in args.side:
        name, _, settings = s.partition(":")
        sides.append((name, dict(kv.split("=", 1) for kv in settings.split(",") if kv)))
    report = []
    # scenario -> side name -> [(status, seconds, figures, texts)], one per round
    results = {scenario: {name: [] for name, _ in sides} for scenario in args.scenario}
    with open(args.log, "a") as log:
        for r in range(args.rounds):
            for s in turning(len(args.scenario), r):
                scenario = args.scenario[s]
                for i in turning(len(sides), r):
                    name, env = sides[i]
                    log.write(f"\n===== {scenario} / {name} / round {r + 1}\n")
                    log.flush()
                    res = run_once(args.program, scenario, env, log)
                    results[scenario][name].append(res)
                    print(f"{scenario} / {name} / round {r + 1}: exit {res[0]}, {res[1]:.1f} s, "
                          f"{len(res[2])} figures", file=sys.stderr, flush=True)
    for scenario in args.scenario:
        rows = results[scenario]
        report.append(f"### `{scenario}`\n")
        for name, _ in sides:
            runs = rows[name]
            took = [x[1] for x in runs]
            report.append(f"**{name}**: {len(runs)} rounds, each {min(took):.0f}-{max(took):.0f} s "
                          f"(exit codes {' '.join(str(x[0]) for x in runs)})\n")
            names = []
            for x in runs:
                names += [n for n in x[2] if n not in names]
            report.append("| figure | " + " | ".join(f"round {i + 1}" for i in range(len(runs))) + " | median |")
            report.append("|---|" + "---|" * (len(runs) + 1))
            for n in names:
                vals = [x[2].get(n) for x in runs]
                got = [v for v in vals if v is not None]
                med = f"{statistics.median(got):.3f}" if got else "-"
                report.append(f"| {n} | " + " | ".join("-" if v is None else f"{v:.3f}" for v in vals) +
                              f" | {med} |")
            for i, x in enumerate(runs):
                if x[3]:
                    report.append(f"\nround {i + 1}: " + "; ".join(f"`{t}`" for t in x[3]))
            report.append("")
        if len(sides) > 1:
            base = sides[0][0]
            report.append(f"ratios to {base} (same round), median:")
            for name, _ in sides[1:]:
                for n in rows[base][0][2] if rows[base] else []:
                    ratios = [x[2][n] / b[2][n] for x, b in zip(rows[name], rows[base])
                              if n in x[2] and b[2].get(n)]
                    if ratios:
                        report.append(f"- {name} {n}: {statistics.median(ratios):.3g} (n={len(ratios)})")
            report.append("")
    text = "\n".join(report) + "\n"
    if args.out:
        with open(args.out, "a") as f:
            f.write(text)
    else:
        print(text)


if __name__ == "__main__":
    main()
