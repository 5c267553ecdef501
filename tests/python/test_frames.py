"""What the module takes as a frame, and what it gives back."""

import ast
import re
import os

import numpy as np
import pytest

import target_tracker
from sample_runs import rows_of_run, video_frames

H, W = 48, 64

BAD_FRAMES = [
    ("None", None, TypeError, "numpy.ndarray"),
    ("list", [[[0, 0, 0]]], TypeError, "numpy.ndarray"),
    ("bytes", bytes(H * W * 3), TypeError, "numpy.ndarray"),
    ("memoryview", memoryview(bytearray(H * W * 3)), TypeError, "numpy.ndarray"),
    ("float64", np.zeros((H, W, 3)), TypeError, "dtype uint8"),
    ("uint16", np.zeros((H, W, 3), np.uint16), TypeError, "dtype uint8"),
    ("int8", np.zeros((H, W, 3), np.int8), TypeError, "dtype uint8"),
    ("bool", np.zeros((H, W, 3), bool), TypeError, "dtype uint8"),
    ("object", np.zeros((H, W, 3), object), TypeError, "dtype uint8"),
    ("structured", np.zeros((H, W), "u1,u1,u1"), TypeError, "dtype uint8"),
    ("gray", np.zeros((H, W), np.uint8), ValueError, "shape (height, width, 3)"),
    ("bgra", np.zeros((H, W, 4), np.uint8), ValueError, "shape (height, width, 3)"),
    ("one channel", np.zeros((H, W, 1), np.uint8), ValueError, "shape (height, width, 3)"),
    ("channels first", np.zeros((3, H, W), np.uint8), ValueError, "shape (height, width, 3)"),
    ("4-d", np.zeros((1, H, W, 3), np.uint8), ValueError, "shape (height, width, 3)"),
    ("1-d", np.zeros(3, np.uint8), ValueError, "shape (height, width, 3)"),
    ("0-d", np.array(7, np.uint8), ValueError, "shape (height, width, 3)"),
    ("no rows", np.zeros((0, W, 3), np.uint8), ValueError, "at least one pixel"),
    ("no columns", np.zeros((H, 0, 3), np.uint8), ValueError, "at least one pixel"),
]


@pytest.mark.parametrize("operation", ["run_cycle", "set_frame"])
@pytest.mark.parametrize("frame,error,message", [case[1:] for case in BAD_FRAMES],
                         ids=[case[0] for case in BAD_FRAMES])
def test_a_bad_frame_raises_and_leaves_the_tracker_as_it_was(operation, frame, error, message):
    frames = list(video_frames(limit=30))
    untouched = target_tracker.TargetTracker()
    tried = target_tracker.TargetTracker()
    before = rows_of_run(untouched, frames[:15])
    assert rows_of_run(tried, frames[:15]) == before
    with pytest.raises(error, match=re.escape(message)):
        getattr(tried, operation)(frame)
    assert rows_of_run(tried, frames[15:]) == rows_of_run(untouched, frames[15:])


def read_only(frame):
    frame = frame.copy()
    frame.flags.writeable = False
    return frame


def unaligned(frame):
    return np.frombuffer(b"\0" + frame.tobytes(), np.uint8, offset=1).reshape(frame.shape)


def padded_rows(frame):
    padded = np.zeros((frame.shape[0], frame.shape[1] + 13, 3), np.uint8)
    padded[:, 5:-8] = frame
    return padded[:, 5:-8]


def wide_steps(frame):
    spread = np.zeros((frame.shape[0] * 7, frame.shape[1] * 5, 3), np.uint8)
    spread[::7, ::5] = frame
    return spread[::7, ::5]


# Frames that hold the same picture as np.ascontiguousarray(view) in other layouts.
VIEWS = {
    "every other column": lambda f: f[:, ::2],
    "every other row": lambda f: f[::2],
    "crop": lambda f: f[10:-20, 30:-40],
    "rows reversed": lambda f: f[::-1],
    "columns reversed": lambda f: f[:, ::-1],
    "channels reversed": lambda f: f[:, :, ::-1],
    "fortran order": np.asfortranarray,
    "channels first, transposed": lambda f: np.ascontiguousarray(f.transpose(2, 0, 1)).transpose(
        1, 2, 0),
    "read-only": read_only,
    "unaligned": unaligned,
    "padded rows": padded_rows,
    "wide steps": wide_steps,
    "one row": lambda f: f[100:101],
    "one column": lambda f: f[:, 100:101],
    "one pixel": lambda f: f[5:6, 5:6],
}


@pytest.mark.parametrize("view", VIEWS.values(), ids=VIEWS.keys())
def test_any_layout_of_the_pixels_tracks_as_its_contiguous_copy(view):
    viewed = [view(frame) for frame in video_frames(limit=60)]
    copied = [np.ascontiguousarray(frame) for frame in viewed]
    assert all(frame.dtype == np.uint8 and frame.ndim == 3 for frame in viewed)
    both = target_tracker.STAGE_MOTION | target_tracker.STAGE_MATCH
    got = target_tracker.TargetTracker(both)
    want = target_tracker.TargetTracker(both)
    assert rows_of_run(got, viewed) == rows_of_run(want, copied)
    assert np.array_equal(got.motion_mask, want.motion_mask)


def test_a_broadcast_frame_is_read_like_its_copy():
    tracker = target_tracker.TargetTracker()
    first = np.broadcast_to(np.array([10, 20, 30], np.uint8), (H, W, 3))
    tracker.run_cycle(first)
    tracker.run_cycle(np.broadcast_to(np.array([200, 20, 30], np.uint8), (H, W, 3)))
    assert tracker.motion_mask is not None and tracker.motion_mask.shape == (H, W)


def test_a_changing_frame_size_neither_fails_nor_confuses_the_motion_stage():
    frames = list(video_frames(limit=20))
    tracker = target_tracker.TargetTracker()
    for index, frame in enumerate(frames):
        tracker.run_cycle(frame if index % 2 else frame[:, :400])
    assert tracker.status == 0


def test_images_are_copies_the_caller_owns_and_none_while_empty():
    tracker = target_tracker.TargetTracker()
    assert (tracker.templ, tracker.motion_mask, tracker.density) == (None, None, None)
    assert tracker.target_rect == tracker.last_rect == (0, 0, 0, 0)
    assert tracker.templ_size == (0, 0)
    for frame in video_frames(limit=200):
        tracker.run_cycle(frame)
        if tracker.status == target_tracker.STATUS_DETECTED:
            break
    templ = tracker.templ
    x, y, w, h = tracker.target_rect
    assert templ.dtype == np.uint8 and templ.shape == (h, w, 3) == (*tracker.templ_size[::-1], 3)
    assert np.array_equal(templ, frame[y:y + h, x:x + w])
    mask, density = tracker.motion_mask, tracker.density
    assert mask.shape == density.shape == frame.shape[:2]
    assert set(np.unique(mask)) <= {0, 255} and density.max() <= 25
    for image in (templ, mask, density):
        assert image.flags.writeable and image.flags.owndata
        image[:] = 1
    assert not np.array_equal(tracker.templ, templ)
    assert not np.array_equal(tracker.motion_mask, mask)
    assert not np.array_equal(tracker.density, density)


def test_constants_and_version():
    assert (target_tracker.STATUS_DETECTED, target_tracker.STATUS_MATCHED) == (1, 2)
    assert (target_tracker.STAGE_MOTION, target_tracker.STAGE_MATCH) == (1, 2)
    for name in ("STATUS_DETECTED", "STATUS_MATCHED", "STAGE_MOTION", "STAGE_MATCH"):
        assert getattr(target_tracker.TargetTracker, name) == getattr(target_tracker, name)
    assert target_tracker.TargetTracker().stages == target_tracker.STAGE_MOTION
    assert target_tracker.TargetTracker(stages=3).stages == 3
    assert target_tracker.__version__ == os.environ["TARGET_TRACKER_VERSION"]


def stub_names():
    """The names the stub declares: module level, and in the class."""
    stub = os.path.join(os.path.dirname(target_tracker.__file__), "__init__.pyi")
    with open(stub) as file:
        tree = ast.parse(file.read())
    top, members = set(), set()
    for node in tree.body:
        if isinstance(node, ast.AnnAssign):
            top.add(node.target.id)
        elif isinstance(node, ast.ClassDef):
            top.add(node.name)
            for item in node.body:
                if isinstance(item, ast.AnnAssign):
                    members.add(item.target.id)
                elif isinstance(item, ast.FunctionDef):
                    members.add(item.name)
    return top, members


def test_the_stub_declares_what_the_module_holds_and_everything_has_a_docstring():
    top, members = stub_names()
    assert top == set(target_tracker.__all__)
    public = {name for name in dir(target_tracker.TargetTracker) if not name.startswith("_")}
    assert members - {"__init__"} == public
    assert target_tracker.__doc__ and target_tracker.TargetTracker.__doc__
    for name in public:
        member = getattr(target_tracker.TargetTracker, name)
        if not isinstance(member, int):
            assert member.__doc__ and len(member.__doc__) > 20, name
