#!/usr/bin/python3
"""The replay tool end to end against a loop that only reads the frames (target-tracker-read-only,
built from the same OpenCV), as whole processes run in turn, and the ratios of their medians.

Each video is the sample video as it is (768x576), and, when asked, re-encoded by ffmpeg to H.264
at 1920x1080 and 3840x2160 (kept in the cache folder). For each, the read-only loop and the tool
with --csv /dev/null, with --stages motion,match, with --annotate and with --resize 640x480 run
in turn, RUNS times each; then as many copies of the last video at once as the machine has
cores, read-only and tool.
Prints a Markdown table: medians of wall seconds, CPU seconds per frame, and tool / read-only.

usage: bench/end_to_end.py --tool build-release/tools/target-tracker-replay
           --read-only build-release/bench/target-tracker-read-only
           [--video vtest.avi] [--sizes 768x576,1920x1080,3840x2160] [--runs 5] [--cache DIR]
           [--cases csv,match,annotate,resize] [--no-copies]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time


def run(argv):
    """Wall seconds and CPU seconds (user + system, the process and its threads) of one run."""
    start = time.monotonic()
    process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv[0]} exited with {os.waitstatus_to_exitcode(status)}: {' '.join(argv)}")
    return wall, usage.ru_utime + usage.ru_stime


def run_many(argvs):
    """Wall seconds until every one of the processes, started together, has ended."""
    start = time.monotonic()
    processes = [subprocess.Popen(a, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL) for a in argvs]
    for p in processes:
        if p.wait() != 0:
            sys.exit(f"{p.args[0]} exited with {p.returncode}")
    return time.monotonic() - start


def frame_count(read_only, video):
    out = subprocess.run([read_only, video], check=True, stdout=subprocess.PIPE, text=True)
    return int(out.stdout.split()[0])


def scaled(video, size, cache):
    """The sample re-encoded to `size` with H.264, made once into the cache."""
    if size == "768x576":
        return video
    path = os.path.join(cache, f"e2e-{size}.mp4")
    if not os.path.exists(path):
        width, height = size.split("x")
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-i", video, "-vf",
                        f"scale={width}:{height}", "-c:v", "libx264", "-preset", "fast",
                        "-pix_fmt", "yuv420p", path + ".part.mp4"], check=True,
                       stdin=subprocess.DEVNULL)
        os.replace(path + ".part.mp4", path)
    return path


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tool", required=True)
    parser.add_argument("--read-only", required=True)
    parser.add_argument("--video", default=os.environ.get("TARGET_TRACKER_SAMPLE_VIDEO",
                                                          "build/cache/vtest.avi"))
    parser.add_argument("--sizes", default="768x576,1920x1080,3840x2160")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--cache", default="build/cache")
    parser.add_argument("--cases", default="csv,match,annotate,resize",
                        help="the rows to run, of csv, match, annotate and resize")
    parser.add_argument("--no-copies", action="store_true",
                        help="leave out the run of many copies at once")
    args = parser.parse_args()
    os.makedirs(args.cache, exist_ok=True)

    print("| video | run | read-only s | tool s | tool / read-only | read-only CPU ms/frame "
          "| tool CPU ms/frame |")
    print("|---|---|---:|---:|---:|---:|---:|")
    with tempfile.TemporaryDirectory() as scratch:
        annotated = os.path.join(scratch, "annotated.avi")
        cases = {"csv": ("--csv", ["--csv", "/dev/null"]),
                 "match": ("--stages motion,match",
                           ["--csv", "/dev/null", "--stages", "motion,match"]),
                 "annotate": ("--annotate", ["--csv", "/dev/null", "--annotate", annotated]),
                 "resize": ("--resize 640x480", ["--csv", "/dev/null", "--resize", "640x480"])}
        cases = [cases[name] for name in args.cases.split(",")]
        last = None
        for size in args.sizes.split(","):
            video = scaled(args.video, size, args.cache)
            last = video
            frames = frame_count(args.read_only, video)
            for name, options in cases:
                base, tool = [], []
                for _ in range(args.runs):
                    base.append(run([args.read_only, video]))
                    tool.append(run([args.tool, video] + options))
                bw = statistics.median(w for w, _ in base)
                tw = statistics.median(w for w, _ in tool)
                bc = statistics.median(c for _, c in base) / frames * 1000
                tc = statistics.median(c for _, c in tool) / frames * 1000
                print(f"| {size}, {frames} frames | {name} | {bw:.2f} | {tw:.2f} | {tw / bw:.2f}x "
                      f"| {bc:.2f} | {tc:.2f} |", flush=True)

        if args.no_copies:
            return
        copies = os.cpu_count() or 1
        frames = frame_count(args.read_only, last)
        base = [run_many([[args.read_only, last]] * copies) for _ in range(args.runs)]
        tool = [run_many([[args.tool, last, "--csv", "/dev/null"]] * copies)
                for _ in range(args.runs)]
        bf = copies * frames / statistics.median(base)
        tf = copies * frames / statistics.median(tool)
        print(f"\n{copies} copies of the last video at once: read-only {bf:.0f} frames/s, "
              f"tool {tf:.0f} frames/s, tool / read-only {tf / bf:.2f}x")


if __name__ == "__main__":
    main()
