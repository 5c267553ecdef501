"""run_cycle over the sample video against the replay tool, and the cycle's steps one by one."""

import csv
import io
import os
import subprocess
import sys

import numpy as np
import pytest

import target_tracker
from sample_runs import (ROW_COLUMNS, replay_rows, rows_of_run, sample_video, tracker_row,
                         video_frames)

STAGE_SETTINGS = {
    "motion": target_tracker.STAGE_MOTION,
    "motion,match": target_tracker.STAGE_MOTION | target_tracker.STAGE_MATCH,
}


@pytest.mark.parametrize("stages", STAGE_SETTINGS)
def test_rows_equal_the_replay_tools_csv(stages):
    expected = replay_rows(stages)
    rows = rows_of_run(target_tracker.TargetTracker(STAGE_SETTINGS[stages]), video_frames())
    assert len(rows) == len(expected)
    mismatches = [(row, want) for row, want in zip(rows, expected) if row != want]
    assert not mismatches, f"{len(mismatches)} rows differ, first (python, tool): {mismatches[0]}"
    # Both kinds of outcome occur, so the comparison covers both stages.
    statuses = {row[1] for row in rows}
    assert target_tracker.STATUS_DETECTED in statuses
    if stages == "motion,match":
        assert target_tracker.STATUS_MATCHED in statuses


def fields(tracker):
    return {
        "status": tracker.status,
        "stages": tracker.stages,
        "match_level": tracker.match_level,
        "target_rect": tracker.target_rect,
        "last_rect": tracker.last_rect,
        "templ_size": tracker.templ_size,
        "templ": tracker.templ,
        "motion_mask": tracker.motion_mask,
        "density": tracker.density,
    }


def assert_same_fields(got, want, where):
    assert got.keys() == want.keys()
    for name in want:
        if isinstance(want[name], np.ndarray) or isinstance(got[name], np.ndarray):
            assert got[name] is not None and want[name] is not None, f"{name} at {where}"
            assert got[name].shape == want[name].shape, f"{name} at {where}"
            assert np.array_equal(got[name], want[name]), f"{name} at {where}"
        else:
            assert got[name] == want[name], f"{name} at {where}"


@pytest.mark.parametrize("stages", STAGE_SETTINGS.values(), ids=STAGE_SETTINGS.keys())
def test_operations_one_by_one_give_the_fields_of_run_cycle(stages):
    whole = target_tracker.TargetTracker(stages)
    steps = target_tracker.TargetTracker(stages)
    seen = set()
    for index, frame in enumerate(video_frames(limit=300)):
        whole.run_cycle(frame)
        steps.set_frame(frame)
        steps.detect_motion()
        if not steps.status & target_tracker.STATUS_DETECTED:
            steps.track_by_template()
        steps.advance_history()
        assert_same_fields(fields(steps), fields(whole), f"frame {index}")
        seen.add(whole.status)
    assert target_tracker.STATUS_DETECTED in seen
    if stages & target_tracker.STAGE_MATCH:
        assert target_tracker.STATUS_MATCHED in seen


def test_set_frame_keeps_a_copy_of_the_callers_frame():
    frames = list(video_frames(limit=40))
    drawn = target_tracker.TargetTracker()
    clean = target_tracker.TargetTracker()
    for frame in frames:
        image = frame.copy()
        drawn.set_frame(image)
        image[:] = 255  # the caller draws into its frame before the stage runs
        drawn.detect_motion()
        drawn.advance_history()
        clean.run_cycle(frame)
        assert tracker_row(0, drawn) == tracker_row(0, clean)


def test_status_0_resets_as_backspace_does():
    """Backspace stores 0 in status and nothing else; the motion stage then treats the target
    as not followed, so a run reset after every acquisition takes targets the plain run
    refuses (or the other way round)."""
    plain = target_tracker.TargetTracker()
    reset = target_tracker.TargetTracker()
    resets = 0
    differing = 0
    for index, frame in enumerate(video_frames(limit=200)):
        plain.run_cycle(frame)
        reset.run_cycle(frame)
        differing += tracker_row(index, plain) != tracker_row(index, reset)
        if reset.status:
            before = fields(reset)
            reset.status = 0
            after = fields(reset)
            assert after.pop("status") == 0
            before.pop("status")
            assert_same_fields(after, before, f"reset after frame {index}")
            resets += 1
    assert resets > 0
    assert differing > 0


def test_status_and_stages_take_any_32_bit_value_and_nothing_else():
    tracker = target_tracker.TargetTracker()
    tracker.status = target_tracker.STATUS_MATCHED
    assert tracker.status == target_tracker.STATUS_MATCHED
    tracker.stages = target_tracker.STAGE_MOTION | target_tracker.STAGE_MATCH
    assert tracker.stages == 3
    for value in (2**31, -(2**31) - 1):
        with pytest.raises(OverflowError):
            tracker.status = value
    for value in ("1", None):
        with pytest.raises(TypeError):
            tracker.status = value
    with pytest.raises(OverflowError):
        target_tracker.TargetTracker(2**31)
    assert tracker.status == target_tracker.STATUS_MATCHED


def test_the_readme_example_prints_the_replay_tools_rows(tmp_path):
    with open(os.path.join(os.environ["TARGET_TRACKER_SOURCE_DIR"], "README.md")) as file:
        readme = file.read()
    section = readme[readme.index("## From Python"):]
    example = section[section.index("```python\n") + len("```python\n"):]
    example = example[:example.index("```\n")]
    script = tmp_path / "rows.py"
    script.write_text(example)
    result = subprocess.run([sys.executable, str(script), sample_video()], cwd=tmp_path,
                            check=True, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                            text=True)
    rows = [tuple(int(line[c]) for c in ROW_COLUMNS)
            for line in csv.DictReader(io.StringIO(result.stdout))]
    assert rows == replay_rows("motion,match")
