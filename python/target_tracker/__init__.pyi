# Types of the package target_tracker (the extension _target_tracker re-exported).
from typing import ClassVar, Final

import numpy as np
import numpy.typing as npt

__version__: Final[str]

STATUS_DETECTED: Final[int]
STATUS_MATCHED: Final[int]
STAGE_MOTION: Final[int]
STAGE_MATCH: Final[int]

class TargetTracker:
    """The tracker's record: frames, working images, template and target."""

    STATUS_DETECTED: ClassVar[int]
    STATUS_MATCHED: ClassVar[int]
    STAGE_MOTION: ClassVar[int]
    STAGE_MATCH: ClassVar[int]

    status: int
    """0, STATUS_DETECTED or STATUS_MATCHED; assigning 0 forgets the target. A 32-bit signed
    integer: a value outside raises OverflowError."""
    stages: int
    """The enabled stages: STAGE_MOTION, optionally | STAGE_MATCH. A 32-bit signed integer."""

    def __init__(self, stages: int = ...) -> None:
        """A tracker with no frame yet and status 0. Called again on a tracker, it makes it a
        fresh one. stages outside 32 bits raises OverflowError. Every other method and
        property raises TypeError on an object that __init__ never ran on."""
    def run_cycle(self, frame: npt.NDArray[np.uint8]) -> None:
        """One tracking cycle on the next frame: uint8 (height, width, 3), BGR."""
    def set_frame(self, frame: npt.NDArray[np.uint8]) -> None:
        """Copies the frame into the tracker as the current frame."""
    def detect_motion(self) -> None:
        """The motion stage."""
    def track_by_template(self) -> None:
        """The template stage."""
    def advance_history(self) -> None:
        """Makes a copy of the current frame the previous frame."""
    @property
    def match_level(self) -> int:
        """Confidence of the last template search."""
    @property
    def target_rect(self) -> tuple[int, int, int, int]:
        """The current target as (x, y, width, height)."""
    @property
    def last_rect(self) -> tuple[int, int, int, int]:
        """The last rectangle that the motion stage accepted, (x, y, width, height)."""
    @property
    def templ_size(self) -> tuple[int, int]:
        """(width, height) of the target when the template was taken."""
    @property
    def templ(self) -> npt.NDArray[np.uint8] | None:
        """A copy of the target's picture, (height, width, 3) BGR, or None."""
    @property
    def motion_mask(self) -> npt.NDArray[np.uint8] | None:
        """A copy of the cleaned mask of moving pixels, (height, width), or None."""
    @property
    def density(self) -> npt.NDArray[np.uint8] | None:
        """A copy of the 5x5 count of moving pixels, (height, width), or None."""
