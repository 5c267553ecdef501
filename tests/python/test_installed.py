"""The module as cmake --install lays it out, imported by Debian's python3 from outside the
source and build trees."""

import importlib.machinery
import os
import subprocess
import sys
import textwrap

import target_tracker
from sample_runs import rows_of_run, sample_video, video_frames

# Run in a fresh interpreter: prints where the module came from, its version, and the rows of
# the first cycles over the video named as the argument.
PROBE = textwrap.dedent("""
    import sys
    import cv2
    import target_tracker
    print(target_tracker.__file__)
    print(target_tracker.__version__)
    tracker = target_tracker.TargetTracker(target_tracker.STAGE_MOTION | target_tracker.STAGE_MATCH)
    capture = cv2.VideoCapture(sys.argv[1])
    for index in range(int(sys.argv[2])):
        ok, frame = capture.read()
        tracker.run_cycle(frame)
        print(repr((index, tracker.status, *tracker.target_rect, tracker.match_level)))
""")
FRAMES = 40


def expected_lines():
    tracker = target_tracker.TargetTracker(target_tracker.STAGE_MOTION | target_tracker.STAGE_MATCH)
    return [repr(row) for row in rows_of_run(tracker, video_frames(limit=FRAMES))]


def run_probe(python_path, cwd):
    environment = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    environment["PYTHONPATH"] = python_path
    result = subprocess.run([sys.executable, "-c", PROBE, sample_video(), str(FRAMES)],
                            cwd=cwd, env=environment, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, text=True, check=True)
    return result.stdout.splitlines()


def test_the_installed_module_imports_and_runs_outside_the_source_tree(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run([os.environ["CMAKE_COMMAND"], "--install",
                    os.environ["TARGET_TRACKER_BUILD_DIR"], "--component", "python",
                    "--prefix", str(prefix)],
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    package = prefix / "lib" / "python3" / "dist-packages" / "target_tracker"
    extension = "_target_tracker" + importlib.machinery.EXTENSION_SUFFIXES[0]
    # Only the python component: no headers, library or programs.
    installed = sorted(
        str(path.relative_to(package)) for path in prefix.rglob("*") if path.is_file())
    assert installed == sorted(["__init__.py", "__init__.pyi", "py.typed", extension])

    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    where, version, *rows = run_probe(str(prefix / "lib" / "python3" / "dist-packages"), elsewhere)
    assert where == str(package / "__init__.py")
    assert version == os.environ["TARGET_TRACKER_VERSION"]
    assert rows == expected_lines()
