// Where the events of a replay start and end, decided frame by frame on the frame thread from
// the tracker's status.
#ifndef TARGET_TRACKER_TOOLS_EVENT_TIMELINE_H_
#define TARGET_TRACKER_TOOLS_EVENT_TIMELINE_H_

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>

// One event: its frames, the frames of each stage that held the target, and the union of the
// target's rectangles.
struct EventRecord {
  std::string name;  // "YYYYMMDD-HHMMSS-NNNNNN": the start in UTC, the event's number
  int64_t startFrame = 0, endFrame = 0;
  double startMs = 0, endMs = 0;
  int64_t framesMotion = 0, framesTemplate = 0;
  cv::Rect rect;
  std::string clipPath, picturePath;  // DIR/NAME.avi and DIR/NAME.jpg
};

// What a frame did to the events.
struct EventChange {
  enum Kind { kNone, kStart, kEnd } kind = kNone;
  EventRecord event;  // at kStart the event so far; at kEnd the whole, as events.csv has it
  int64_t frame = 0;  // the frame that made the change
  double timeMs = 0;
};

// An event starts at a frame that holds a target (status not 0) after frames without one, and
// ends at the first frame `gapSeconds` or more after the last frame that held one (that frame
// is its last), or at finish().
//
// Thread safety: one thread uses an object.
class EventTimeline {
 public:
  explicit EventTimeline(double gapSeconds = 2) : gapSeconds_(gapSeconds) {}

  // Takes the next frame, at `timeMs` in the source, with the tracker's `status` and target
  // `rect` after its cycle: kStart when it starts an event, kEnd when it ends the open one.
  EventChange::Kind addFrame(int64_t frame, double timeMs, int32_t status, cv::Rect rect);
  // Ends the open event at the last frame given: kEnd, or kNone when none was open.
  EventChange::Kind finish();

  // Whether an event is open (after the frame that started it, until the one that ends it).
  bool inEvent() const { return inEvent_; }
  // The open event, or the one just ended: its frames, times, counts and rectangle (no name).
  const EventRecord& event() const { return event_; }

 private:
  double gapSeconds_;
  bool inEvent_ = false;
  bool heldAny_ = false;  // whether the previous frame held a target
  EventRecord event_;
  int64_t lastFrame_ = -1;
  double lastMs_ = 0, lastHeldMs_ = 0;
};

#endif  // TARGET_TRACKER_TOOLS_EVENT_TIMELINE_H_
