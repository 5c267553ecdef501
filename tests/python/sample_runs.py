"""What the tests of the Python module share: the sample video, its frames, the replay tool's
rows, and a tracker's row after a cycle as the replay tool writes it."""

import csv
import io
import os
import subprocess

import cv2
import pytest

# The replay tool's first seven columns, read by name: it may write more.
ROW_COLUMNS = ("frame", "status", "x", "y", "width", "height", "match_level")


def sample_video():
    path = os.environ.get("TARGET_TRACKER_SAMPLE_VIDEO", "")
    if not os.path.isfile(path):
        pytest.fail(f"no sample video at {path!r} (scripts/fetch-sample-video.sh fetches it)")
    return path


def video_frames(limit=None):
    """The frames of the sample video as cv2 reads them, one at a time (all of them would
    take a gigabyte)."""
    capture = cv2.VideoCapture(sample_video())
    assert capture.isOpened()
    count = 0
    while limit is None or count < limit:
        ok, frame = capture.read()
        if not ok:
            break
        yield frame
        count += 1
    capture.release()


def tracker_row(index, tracker):
    return (index, tracker.status, *tracker.target_rect, tracker.match_level)


def rows_of_run(tracker, frames):
    rows = []
    for index, frame in enumerate(frames):
        tracker.run_cycle(frame)
        rows.append(tracker_row(index, tracker))
    return rows


_replay_rows = {}


def replay_rows(stages):
    """The rows of target-tracker-replay VIDEO --stages STAGES --csv -."""
    if stages not in _replay_rows:
        tool = os.environ["TARGET_TRACKER_REPLAY"]
        result = subprocess.run(
            [tool, sample_video(), "--stages", stages, "--csv", "-"],
            check=True, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        reader = csv.DictReader(io.StringIO(result.stdout))
        _replay_rows[stages] = [tuple(int(line[c]) for c in ROW_COLUMNS) for line in reader]
    return _replay_rows[stages]
