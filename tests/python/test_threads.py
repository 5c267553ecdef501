"""Trackers in several threads: each gives the rows of its own run, and the cycles run at the
same time (the GIL is released), which the busy flag of a tracker inside a cycle shows."""

import threading

import target_tracker
from sample_runs import rows_of_run, tracker_row, video_frames

BOTH = target_tracker.STAGE_MOTION | target_tracker.STAGE_MATCH
FRAMES = 300


def is_inside_an_operation(tracker):
    """Whether another thread is inside one of the tracker's operations right now. The flag is
    set and cleared while that thread holds the GIL, so a thread that sees it set runs Python
    code while the other is in C++ without the GIL."""
    try:
        tracker.status
    except RuntimeError:
        return True
    return False


def run_side_by_side(body):
    """Runs body(0) and body(1) in two threads released together; re-raises what either raised."""
    errors = []
    start = threading.Barrier(2)

    def run(me):
        try:
            start.wait()
            body(me)
        except BaseException as error:  # reported by the main thread
            errors.append(error)

    threads = [threading.Thread(target=run, args=(me,)) for me in (0, 1)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        raise errors[0]


def test_two_trackers_in_two_threads_give_the_rows_of_two_runs_and_overlap():
    frames = list(video_frames(limit=FRAMES))
    expected = {stages: rows_of_run(target_tracker.TargetTracker(stages), frames)
                for stages in (target_tracker.STAGE_MOTION, BOTH)}

    trackers = [target_tracker.TargetTracker(target_tracker.STAGE_MOTION),
                target_tracker.TargetTracker(BOTH)]
    rows = [[], []]
    seen_busy = [0, 0]

    def run(me):
        other = trackers[1 - me]
        for index, frame in enumerate(frames):
            trackers[me].run_cycle(frame)
            rows[me].append(tracker_row(index, trackers[me]))
            seen_busy[me] += is_inside_an_operation(other)

    run_side_by_side(run)
    assert rows[0] == expected[target_tracker.STAGE_MOTION]
    assert rows[1] == expected[BOTH]
    # With the GIL held through a cycle no thread could ever see the other's tracker busy.
    assert sum(seen_busy) > 0, "the two threads' cycles never overlapped"


def test_a_tracker_used_by_two_threads_refuses_the_second_instead_of_racing():
    frames = list(video_frames(limit=100))
    shared = target_tracker.TargetTracker(BOTH)
    refusals = [[], []]

    def run(me):
        for frame in frames:
            try:
                shared.run_cycle(frame)
            except RuntimeError as refusal:
                refusals[me].append(str(refusal))

    run_side_by_side(run)
    messages = refusals[0] + refusals[1]
    assert messages, "the two threads never met inside the tracker"
    assert all("in use by another thread" in message for message in messages)
    # Nothing is left held: this thread can go on with the tracker.
    shared.run_cycle(frames[0])
    shared.status = 0
