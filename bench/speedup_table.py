#!/usr/bin/env python3
"""Prints the Markdown table of README's Performance section from target-tracker-bench's JSON.

Usage: bench/speedup_table.py RESULTS.json (written with --benchmark_out=RESULTS.json
--benchmark_out_format=json; with repetitions, the medians are used).
"""
import json
import sys


def main(path):
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    times = {}
    for run in runs:
        if run.get("run_type") == "aggregate" and run.get("aggregate_name") != "median":
            continue
        # cycle/<size>/<stages>/<threads>/<version>[/real_time][_median]
        parts = run["run_name"].split("/")
        size, stages, threads, version = parts[1], parts[2], parts[3], parts[4]
        times[(size, stages, threads, version)] = run["real_time"]
    def order(key):
        size, stages, threads, _ = key
        width, height = (int(n) for n in size.split("x"))
        return (width * height, stages != "motion", threads != "threads:1")

    print("| frame size | stages | threads | plain ms | fast ms | plain / fast |")
    print("|---|---|---|---:|---:|---:|")
    for key in sorted(times, key=order):
        size, stages, threads, version = key
        plain = times[key]
        if version != "plain":
            continue
        fast = times.get((size, stages, threads, "fast"))
        if fast is None:
            continue
        print(f"| {size} | {stages} | {threads.split(':')[1]} | {plain:.2f} | {fast:.2f} "
              f"| {plain / fast:.1f}x |")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
