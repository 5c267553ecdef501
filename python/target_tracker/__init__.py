"""A single-target visual tracker for a fixed camera, on frames from cv2.

One TargetTracker follows one moving object through the frames of one video::

    import cv2
    import target_tracker

    capture = cv2.VideoCapture("vtest.avi")
    tracker = target_tracker.TargetTracker()
    while True:
        ok, frame = capture.read()
        if not ok:
            break
        tracker.run_cycle(frame)
        print(tracker.status, tracker.target_rect, tracker.match_level)

status is 0 (no target), STATUS_DETECTED (acquired by the motion stage in this
frame) or STATUS_MATCHED (followed by the template stage, enabled with
TargetTracker(STAGE_MOTION | STAGE_MATCH)). See help(TargetTracker).
"""

from ._target_tracker import (
    STAGE_MATCH,
    STAGE_MOTION,
    STATUS_DETECTED,
    STATUS_MATCHED,
    TargetTracker,
    __version__,
)

# Shown as target_tracker.TargetTracker, where users find it.
TargetTracker.__module__ = __name__

__all__ = [
    "STAGE_MATCH",
    "STAGE_MOTION",
    "STATUS_DETECTED",
    "STATUS_MATCHED",
    "TargetTracker",
    "__version__",
]
