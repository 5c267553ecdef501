#!/usr/bin/python3
"""Milliseconds per tracking cycle from Python (TargetTracker.run_cycle) beside the C++ cycle,
on the same frames as target-tracker-bench: the first 24 of vtest.avi at its own 768x576,
played forwards and backwards, OpenCV on one thread.

Each repetition runs target-tracker-bench's rows cycle/768x576/<stages>/threads:1/fast, then,
in this process, as many cycles as it did on the same frames in the same order: once in a C++
loop (the extension _cycle_timing, built beside the benchmark) and once calling run_cycle from
Python. The table gives the best and the median of REPETITIONS repetitions; the C++ loop and
Python share process, buffers and moment, so their ratio is the binding's cost. Also prints the
binding's cost per call on a 1x1 frame, where the cycle itself does nearly nothing.

Usage: bench/python_cycle.py [--build build-release] [--video VIDEO] [--seconds 0.5]
                             [--repetitions 15]
The build folder holds bench/target-tracker-bench, bench/_cycle_timing and python/target_tracker
(a Release build:
cmake -DCMAKE_BUILD_TYPE=Release). The video defaults to $TARGET_TRACKER_SAMPLE_VIDEO, else
build/cache/vtest.avi.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

FRAMES = 24
STAGES = ("motion", "both")


def read_frames(cv2, video):
    capture = cv2.VideoCapture(video)
    frames = []
    while len(frames) < FRAMES:
        ok, frame = capture.read()
        if not ok:
            break
        frames.append(frame if frame.shape[:2] == (576, 768) else cv2.resize(frame, (768, 576)))
    if len(frames) < 2:
        sys.exit(f"cannot read the video {video}")
    return frames


def forwards_and_backwards(frames):
    period = 2 * len(frames) - 2
    return [frames[i if i < len(frames) else period - i] for i in range(period)]


def python_ms_per_cycle(target_tracker, order, stages, iterations):
    """As target-tracker-bench and _cycle_timing do it: a fresh tracker, a first cycle on
    order[0] that fills the history, then `iterations` timed cycles on order[1], ... round."""
    tracker = target_tracker.TargetTracker(stages)
    sequence = [order[step % len(order)] for step in range(1, iterations + 1)]
    tracker.run_cycle(order[0])
    start = time.perf_counter()
    for frame in sequence:
        tracker.run_cycle(frame)
    return 1000 * (time.perf_counter() - start) / iterations


def cpp_runs(bench, video, seconds):
    """One run of target-tracker-bench over the two rows: {stages: (ms per cycle, cycles)}."""
    result = subprocess.run(
        [bench, "--benchmark_filter=^cycle/768x576/(motion|both)/threads:1/fast(/|$)",
         f"--benchmark_min_time={seconds}", "--benchmark_format=json"],
        env={**os.environ, "TARGET_TRACKER_SAMPLE_VIDEO": video},
        check=True, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    rows = {}
    for entry in json.loads(result.stdout)["benchmarks"]:
        stages = entry["name"].split("/")[2]
        assert entry["time_unit"] == "ms"
        rows[stages] = (entry["real_time"], entry["iterations"])
    if sorted(rows) != sorted(STAGES):
        sys.exit(f"{bench} gave no rows for {STAGES}")
    return rows


def call_cost_us(target_tracker, calls=200000):
    tracker = target_tracker.TargetTracker()
    pixel = np.zeros((1, 1, 3), np.uint8)
    tracker.run_cycle(pixel)
    start = time.perf_counter()
    for _ in range(calls):
        tracker.run_cycle(pixel)
    return 1e6 * (time.perf_counter() - start) / calls


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build-release")
    parser.add_argument("--video", default=os.environ.get("TARGET_TRACKER_SAMPLE_VIDEO",
                                                          "build/cache/vtest.avi"))
    parser.add_argument("--seconds", type=float, default=0.5)
    parser.add_argument("--repetitions", type=int, default=15)
    options = parser.parse_args()

    sys.path[:0] = [os.path.join(options.build, "python"), os.path.join(options.build, "bench")]
    import _cycle_timing
    import cv2
    import target_tracker

    bench = os.path.join(options.build, "bench", "target-tracker-bench")
    video = os.path.abspath(options.video)
    cv2.setNumThreads(1)  # the same libopencv_core as the module's: its cycle on one thread too
    order = forwards_and_backwards(read_frames(cv2, video))
    stage_values = {"motion": target_tracker.STAGE_MOTION,
                    "both": target_tracker.STAGE_MOTION | target_tracker.STAGE_MATCH}

    runs = {stages: {"bench": [], "loop": [], "python": []} for stages in STAGES}
    for repetition in range(options.repetitions):
        # The same cycles on the same frames: the cost of a cycle varies along the video.
        for stages, (ms, iterations) in cpp_runs(bench, video, options.seconds).items():
            runs[stages]["bench"].append(ms)
            here = {
                "loop": lambda: _cycle_timing.ms_per_cycle(order, stage_values[stages], iterations),
                "python": lambda: python_ms_per_cycle(target_tracker, order, stage_values[stages],
                                                      iterations),
            }
            # Each goes first in every other repetition.
            for kind in sorted(here, reverse=repetition % 2 == 1):
                runs[stages][kind].append(here[kind]())

    # The machine's other jobs only ever add time: the best run is the steadier figure.
    print(f"768x576, threads 1, {options.repetitions} repetitions of {options.seconds} s, "
          "ms per cycle")
    print("| stages | of the runs | target-tracker-bench | C++ loop | Python run_cycle "
          "| Python / C++ loop |")
    print("|---|---|---:|---:|---:|---:|")
    for stages in STAGES:
        for name, pick in (("best", min), ("median", statistics.median)):
            bench_ms, loop_ms, python_ms = (pick(runs[stages][kind])
                                            for kind in ("bench", "loop", "python"))
            print(f"| {stages} | {name} | {bench_ms:.3f} | {loop_ms:.3f} | {python_ms:.3f} "
                  f"| {100 * (python_ms / loop_ms - 1):+.1f} % |")
    print(f"run_cycle on a 1x1 frame: {call_cost_us(target_tracker):.2f} us per call")


if __name__ == "__main__":
    main()
