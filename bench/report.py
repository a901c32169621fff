#!/usr/bin/env python3
"""Prints the medians of bench/run's results, with the ratios between runs.

usage: report.py RESULTS_DIR NAME...

Reads RESULTS_DIR/NAME.json (Google Benchmark's JSON output, repetitions
aggregated) and prints, from the medians:

- resampler: per rate pair and channel count, every resampler's input
  frames per second, ours against each, each against the dot-product limit
  (and ours against it in alternating batches within one run), and the
  latency figures (delay_ms, held_ms);
- engine: nanoseconds per operation, process_callback against its bare loop
  (in separate runs, and in alternating batches within one run) and the ring
  against its bare copies;
- any other: nanoseconds per iteration and the rates and counters it reports.
"""

import json
import sys
from collections import defaultdict
from pathlib import Path

COUNTER_SKIP = {"name", "run_name", "run_type", "repetitions", "threads", "aggregate_name",
                "aggregate_unit", "iterations", "real_time", "cpu_time", "time_unit", "family_index",
                "per_family_instance_index", "repetition_index", "bytes_per_second",
                "items_per_second", "label", "error_occurred", "error_message"}
NS_PER = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def medians(path):
    data = json.loads(path.read_text())
    out = {}
    for run in data["benchmarks"]:
        if run.get("run_type") == "aggregate" and run.get("aggregate_name") != "median":
            continue
        out[run["run_name"]] = run
    return data.get("context", {}), out


def ns(run):
    return run["cpu_time"] * NS_PER[run["time_unit"]]


def rate(value):
    for unit, scale in (("G", 1e9), ("M", 1e6), ("k", 1e3)):
        if value >= scale:
            return f"{value / scale:7.2f} {unit}"
    return f"{value:7.2f}  "


def report_resampler(context, runs):
    print(f"## Resampler: input frames per second (medians), "
          f"FIR {context.get('tessaro_fir', '?')}, limit {context.get('dot_limit_isa', '?')}")
    cases = defaultdict(dict)
    for name, run in runs.items():
        _, case, subject = name.split("/")
        cases[case][subject] = run
    for case, subjects in cases.items():
        paired = subjects.pop("tessaro_against_dot_limit", None)
        ours = subjects.get("tessaro")
        limit = subjects.get("dot_limit")
        print(f"\n### {case}")
        if ours and "mem_kB" in ours:
            print(f"(our resampler holds {ours['mem_kB']:.1f} kB)")
        print(f"{'':18} {'frames/s':>10} {'ours/this':>10} {'this/limit':>11} {'delay ms':>9} {'held ms':>8}")
        for subject, run in subjects.items():
            speed = run["items_per_second"]
            vs_ours = f"{ours['items_per_second'] / speed:9.2f}x" if ours else ""
            vs_limit = f"{speed / limit['items_per_second'] * 100:9.1f} %" if limit else ""
            delay = f"{run['delay_ms']:9.3f}" if "delay_ms" in run else ""
            held = f"{run['held_ms']:8.3f}" if "held_ms" in run else ""
            print(f"{subject:18} {rate(speed):>10} {vs_ours:>10} {vs_limit:>11} {delay:>9} {held:>8}")
        if paired:
            print(f"ours against the limit in alternating batches: {paired['of_limit'] * 100:.1f} % "
                  f"({rate(paired['ours_fps']).strip()} against {rate(paired['limit_fps']).strip()} frames/s)")


def report_engine(runs):
    print("## Engine: nanoseconds per operation (CPU time, medians)")
    paired = runs.pop("BM_CallbackAgainstBareLoop", None)
    for name, run in runs.items():
        print(f"{name:24} {ns(run):10.1f} ns")
    pairs = (("BM_ProcessCallback", "BM_BareLoop", "process_callback / bare loop, separate runs"),
             ("BM_RingWriteRead", "BM_BareRingWriteRead", "ring write+read / bare copies"))
    for engine, bare, label in pairs:
        if engine in runs and bare in runs:
            print(f"{label}: {ns(runs[engine]) / ns(runs[bare]):.2f}x")
    if paired:
        print(f"process_callback / bare loop, alternating batches: {paired['ratio']:.2f}x "
              f"({paired['callback_ns']:.1f} ns against {paired['bare_ns']:.1f} ns)")


def report_other(name, runs):
    print(f"## {name}: medians")
    for run_name, run in runs.items():
        extras = []
        for key in ("items_per_second", "bytes_per_second"):
            if key in run:
                extras.append(f"{key.split('_')[0]}/s={rate(run[key]).strip()}")
        extras += [f"{key}={value:.4g}" for key, value in run.items()
                   if key not in COUNTER_SKIP and isinstance(value, (int, float))]
        print(f"{run_name:48} {ns(run):12.1f} ns  {' '.join(extras)}")


def main():
    results = Path(sys.argv[1])
    for name in sys.argv[2:]:
        path = results / f"{name}.json"
        if not path.exists():
            continue
        context, runs = medians(path)
        print()
        if name == "resampler":
            report_resampler(context, runs)
        elif name == "engine":
            report_engine(runs)
        else:
            report_other(name, runs)


if __name__ == "__main__":
    main()
