#!/usr/bin/env python3
"""Prints the Markdown tables of README's Performance section from target-tracker-bench's JSON.

Usage: bench/speedup_table.py RESULTS.json (written with --benchmark_out=RESULTS.json
--benchmark_out_format=json; with repetitions, the medians are used).
"""
import json
import sys


def main(path):
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    cycles, floors, stage = {}, {}, {}
    fallback = None
    for run in runs:
        if run.get("run_type") == "aggregate" and run.get("aggregate_name") != "median":
            continue
        # cycle/<size>/<stages>/<threads>/<version>, floor/<size>/<threads>,
        # template/<size>/<threads>/<version>; then [/real_time][_median]
        parts = run["run_name"].split("/")
        if parts[0] == "cycle":
            cycles[(parts[1], parts[2], parts[3], parts[4])] = run["real_time"]
        elif parts[0] == "floor":
            floors[(parts[1], parts[2])] = run["real_time"]
        elif parts[0] == "template":
            stage[(parts[2], parts[3])] = run["real_time"]
            if parts[3] == "fast" and "fallback" in run:
                fallback = run["fallback"]

    def order(key):
        size, stages, threads, _ = key
        width, height = (int(n) for n in size.split("x"))
        return (width * height, stages != "motion", threads != "threads:1")

    print("| frame size | stages | threads | plain ms | fast ms | plain / fast | floor ms "
          "| fast / floor |")
    print("|---|---|---|---:|---:|---:|---:|---:|")
    for key in sorted(cycles, key=order):
        size, stages, threads, version = key
        if version != "plain":
            continue
        plain = cycles[key]
        fast = cycles.get((size, stages, threads, "fast"))
        if fast is None:
            continue
        floor = floors.get((size, threads))
        floor_cells = f"{floor:.2f} | {fast / floor:.1f}x" if floor else " | "
        print(f"| {size} | {stages} | {threads.split(':')[1]} | {plain:.2f} | {fast:.2f} "
              f"| {plain / fast:.1f}x | {floor_cells} |")
    if stage:
        print()
        print("| template stage alone, 768x576 | threads | plain ms | fast ms | plain / fast |")
        print("|---|---|---:|---:|---:|")
        for threads in ("threads:1", "threads:all"):
            plain, fast = stage.get((threads, "plain")), stage.get((threads, "fast"))
            if plain and fast:
                print(f"| every search of the plain cycle | {threads.split(':')[1]} "
                      f"| {plain:.2f} | {fast:.2f} | {plain / fast:.1f}x |")
        if fallback is not None:
            print()
            print(f"Left to cv::matchTemplate: {100 * fallback:.1f} % of the searches.")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
