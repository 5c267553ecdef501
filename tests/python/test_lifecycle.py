"""A tracker's life in Python: an object that __init__ never ran on, __init__ run again on a
live tracker, and the 32-bit integers that its fields and its constructor take."""

import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import target_tracker
from sample_runs import rows_of_run, video_frames

BOTH = target_tracker.STAGE_MOTION | target_tracker.STAGE_MATCH

# Every method and property, each used once on an object from TargetTracker.__new__ alone.
UNINITIALISED_USES = {
    "run_cycle": "t.run_cycle(frame)",
    "set_frame": "t.set_frame(frame)",
    "set_frame_bad_frame": "t.set_frame(None)",
    "detect_motion": "t.detect_motion()",
    "track_by_template": "t.track_by_template()",
    "advance_history": "t.advance_history()",
    "status": "t.status",
    "stages": "t.stages",
    "match_level": "t.match_level",
    "target_rect": "t.target_rect",
    "last_rect": "t.last_rect",
    "templ_size": "t.templ_size",
    "templ": "t.templ",
    "motion_mask": "t.motion_mask",
    "density": "t.density",
    "set_status": "t.status = 0",
    "set_stages": "t.stages = 1",
    "repr": "repr(t)",
}

# Run in a fresh interpreter, so that a use that crashes it shows as the signal. Prints what
# the use raised, then whether __init__ still makes the object a working tracker.
UNINITIALISED_PROBE = textwrap.dedent("""
    import sys
    import numpy as np
    import target_tracker
    t = target_tracker.TargetTracker.__new__(target_tracker.TargetTracker)
    frame = np.zeros((48, 64, 3), np.uint8)
    try:
        exec(sys.argv[1])
    except Exception as error:
        print(type(error).__name__, error)
    else:
        print("no error")
    t.__init__(target_tracker.STAGE_MOTION | target_tracker.STAGE_MATCH)
    t.run_cycle(frame)
    t.run_cycle(frame)
    print(t.stages, t.status, t.target_rect)
""")


@pytest.mark.parametrize("use", UNINITIALISED_USES.values(), ids=UNINITIALISED_USES.keys())
def test_a_tracker_that_init_never_ran_on_raises_type_error_and_init_still_builds_it(use):
    result = subprocess.run([sys.executable, "-c", UNINITIALISED_PROBE, use],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, timeout=120)
    if result.returncode < 0:
        pytest.fail(f"{use!r} killed the interpreter with {signal.Signals(-result.returncode).name}")
    assert result.returncode == 0, result.stderr
    raised, after_init = result.stdout.splitlines()
    assert raised.startswith("TypeError "), raised
    assert "__init__" in raised and "another thread" not in raised, raised
    assert after_init == "3 0 (0, 0, 0, 0)"


def fields(tracker):
    images = {name: getattr(tracker, name) for name in ("templ", "motion_mask", "density")}
    return {
        "status": tracker.status, "stages": tracker.stages, "match_level": tracker.match_level,
        "target_rect": tracker.target_rect, "last_rect": tracker.last_rect,
        "templ_size": tracker.templ_size,
        **{name: None if image is None else image.tobytes() for name, image in images.items()},
    }


@pytest.mark.parametrize("stages", [target_tracker.STAGE_MOTION, BOTH])
def test_init_on_a_live_tracker_makes_it_a_fresh_one(stages):
    frames = list(video_frames(limit=120))
    tracker = target_tracker.TargetTracker(BOTH)
    rows_of_run(tracker, frames)
    assert tracker.templ is not None and tracker.status != 0, "the run never took a target"

    tracker.__init__(stages)
    assert fields(tracker) == fields(target_tracker.TargetTracker(stages))
    # No frame is kept either: the next run is a first run, cycle for cycle.
    assert rows_of_run(tracker, frames[60:]) == rows_of_run(
        target_tracker.TargetTracker(stages), frames[60:])

    tracker.__init__()
    assert tracker.stages == target_tracker.STAGE_MOTION


# What the 32-bit signed fields take: anything with __index__ in range; a clear error else.
GOOD_INTS = [0, 1, 3, 2**31 - 1, -(2**31), True, np.int64(2), np.uint8(3)]
BAD_INTS = [
    (2**31, OverflowError),
    (-(2**31) - 1, OverflowError),
    (2**40, OverflowError),
    (-(2**100), OverflowError),
    (np.uint64(2**63), OverflowError),
    ("1", TypeError),
    (None, TypeError),
    (1.0, TypeError),
    (np.float64(1), TypeError),
]


def set_status(value):
    tracker = target_tracker.TargetTracker()
    tracker.status = value
    return tracker.status


def set_stages(value):
    tracker = target_tracker.TargetTracker()
    tracker.stages = value
    return tracker.stages


def construct(value):
    return target_tracker.TargetTracker(value).stages


def construct_by_keyword(value):
    return target_tracker.TargetTracker(stages=value).stages


def reinitialise(value):
    tracker = target_tracker.TargetTracker()
    tracker.__init__(value)
    return tracker.stages


INT_TAKERS = {"status": set_status, "stages": set_stages, "constructor": construct,
              "constructor_keyword": construct_by_keyword, "init_again": reinitialise}


@pytest.mark.parametrize("take", INT_TAKERS.values(), ids=INT_TAKERS.keys())
def test_int_fields_take_32_bit_integers_and_name_the_field_and_range_otherwise(take):
    field = "status" if take is set_status else "stages"
    for value in GOOD_INTS:
        assert take(value) == int(value)
    for value, error in BAD_INTS:
        with pytest.raises(error) as raised:
            take(value)
        message = str(raised.value)
        assert message.startswith(field + " must be "), message
        if error is OverflowError:
            assert "-2147483648 to 2147483647" in message and str(int(value)) in message, message


def test_a_refused_value_leaves_the_tracker_as_it_was():
    frames = list(video_frames(limit=60))
    tracker = target_tracker.TargetTracker(BOTH)
    rows_of_run(tracker, frames)
    before = fields(tracker)
    for value, error in BAD_INTS:
        for use in (lambda: setattr(tracker, "status", value),
                    lambda: setattr(tracker, "stages", value),
                    lambda: tracker.__init__(value)):
            with pytest.raises(error):
                use()
    assert fields(tracker) == before
    tracker.run_cycle(frames[0])  # nothing was left held


def test_the_type_checks_self():
    for call in (lambda: target_tracker.TargetTracker.run_cycle(3, np.zeros((4, 4, 3), np.uint8)),
                 lambda: target_tracker.TargetTracker.__init__(object()),
                 lambda: target_tracker.TargetTracker.status.__get__(object())):
        with pytest.raises(TypeError, match="TargetTracker"):
            call()


def test_a_subclass_must_call_init_and_works_when_it_does():
    class Forgets(target_tracker.TargetTracker):
        def __init__(self):
            pass

    class Calls(target_tracker.TargetTracker):
        def __init__(self):
            super().__init__(BOTH)

    with pytest.raises(TypeError, match="__init__"):
        Forgets()
    assert Calls().stages == BOTH
