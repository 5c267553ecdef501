/*
 * Keeps one event up to date from each frame's status and closes it through finish(), which both
 * the gap test and the caller use.
 */
#include "tools/event_timeline.h"

#include "tools/csv_rows.h"
#include "tracker/target_tracker.h"

EventChange::Kind EventTimeline::addFrame(int64_t frame, double timeMs, int32_t status,
                                          cv::Rect rect) {
  const bool held = status != 0;
  EventChange::Kind kind = EventChange::kNone;
  if (!inEvent_ && held && !heldAny_) {
    event_ = EventRecord();
    event_.startFrame = frame;
    event_.startMs = timeMs;
    inEvent_ = true;
    kind = EventChange::kStart;
  }
  heldAny_ = held;
  lastFrame_ = frame;
  lastMs_ = timeMs;
  if (!inEvent_) return kind;
  if (held) {
    lastHeldMs_ = timeMs;
    if (status & TargetTracker::STATUS_DETECTED) ++event_.framesMotion;
    if (status & TargetTracker::STATUS_MATCHED) ++event_.framesTemplate;
    event_.rect = event_.rect.area() > 0 ? (event_.rect | rect) : rect;
  } else if (timeMs - lastHeldMs_ + kRowTimeSlackMs >= gapSeconds_ * 1000) {
    // With a gap of 2 s and the target last held at 1000 ms, a frame at 2999.9996 ms ends the
    // event: the slack lifts 1999.9996 to 2000.0001.
    return finish();
  }
  return kind;
}

EventChange::Kind EventTimeline::finish() {
  if (!inEvent_) return EventChange::kNone;
  inEvent_ = false;
  event_.endFrame = lastFrame_;
  event_.endMs = lastMs_;
  return EventChange::kEnd;
}
