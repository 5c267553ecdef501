// The events of a replay: a clip, a picture and a row of events.csv for each stretch in which
// the tracker held a target.
#ifndef TARGET_TRACKER_TOOLS_EVENT_RECORDER_H_
#define TARGET_TRACKER_TOOLS_EVENT_RECORDER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "tools/annotated_writer.h"
#include "tracker/target_tracker.h"

// "event,start_frame,end_frame,start_time_ms,end_time_ms,frames_motion,frames_template,x,y,
// width,height" and a line feed.
std::string eventsCsvHeader();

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

// The row of `event` in events.csv, with a line feed.
std::string eventsCsvRow(const EventRecord& event);

// What a frame did to the events.
struct EventChange {
  enum Kind { kNone, kStart, kEnd } kind = kNone;
  EventRecord event;  // at kStart the event so far; at kEnd the whole, as events.csv has it
  int64_t frame = 0;  // the frame that made the change
  double timeMs = 0;
};

// An event starts at a frame that holds a target (status not 0) after frames without one, and
// ends at the first frame `gapSeconds` or more after the last frame that held one, or at the
// end of the run. Its clip holds the annotated frames from `preRollSeconds` before its start to
// its end; its picture is the annotated frame in which the target's rectangle was largest (the
// first such one).
//
// The starts and ends are decided here, on the frame thread; the clips are made of the packets
// of an AnnotatedWriter, the one of the annotated video when there is one, so each frame is
// coded once for both. An event's end waits until its clip holds its last frame.
//
// Each file takes its name complete (PendingFile): the clip and the picture when the event ends,
// then events.csv with the new row. Each operation returns false and sets *error to one line
// naming the file when it fails; after a failure the object must only be destroyed, which drops
// the unfinished files and leaves a shared writer to the video alone.
//
// Thread safety: one thread uses an object, and its writer; its operations are not safe to
// call concurrently.
class EventRecorder {
 public:
  struct Settings {
    std::string dir;  // created if missing (its parent must exist)
    double gapSeconds = 2;
    double preRollSeconds = 2;
    double fps = 25;  // the clips' frame rate
  };

  EventRecorder() = default;
  ~EventRecorder();
  EventRecorder(const EventRecorder&) = delete;
  EventRecorder& operator=(const EventRecorder&) = delete;

  // Makes the folder if it is missing and reads the rows of an events.csv in it, which later
  // events add to; a file there that is no events.csv of this tool fails. The clips come from
  // `writer` (created, not yet written to), or from a writer of the recorder's own when null.
  bool open(const Settings& settings, AnnotatedWriter* writer, std::string* error);
  bool open(const Settings& settings, std::string* error) { return open(settings, nullptr, error); }
  // Takes the next frame, annotated, after `tracker`'s cycle on it, and writes it to the writer
  // (for the video too); `timeMs` is its time in the source. *change says whether it started or
  // ended an event.
  bool addFrame(int64_t frame, double timeMs, const cv::Mat& annotated,
                const TargetTracker& tracker, EventChange* change, std::string* error);
  // Ends the open event, if there is one, at the last frame given; *change as in addFrame.
  bool finish(EventChange* change, std::string* error);

  // Every event in events.csv, oldest first, this run's and earlier runs'.
  const std::vector<EventRecord>& events() const { return events_; }
  // The pre-roll's frames dropped for kPreRollBytes so far.
  int64_t preRollFramesDropped() { return writer_->preRollFramesDropped(); }
  // The bytes of JPEG that the pre-roll holds now.
  size_t preRollBytes() { return writer_->preRollBytes(); }

 private:
  bool startEvent(int64_t frame, double timeMs, std::string* error);
  bool endEvent(int64_t lastWritten, EventChange* change, std::string* error);
  bool writePicture(std::string* error);
  bool writeEventsCsv(std::string* error);

  Settings settings_;
  std::vector<EventRecord> events_;
  std::unique_ptr<AnnotatedWriter> ownWriter_;
  AnnotatedWriter* writer_ = nullptr;
  int64_t nextNumber_ = 1;

  bool inEvent_ = false;
  EventRecord current_;
  cv::Mat picture_;
  int64_t pictureArea_ = -1;
  bool heldAny_ = false;  // whether the previous frame held a target
  int64_t lastFrame_ = -1, lastHeldFrame_ = -1;
  double lastMs_ = 0, lastHeldMs_ = 0;
};

#endif  // TARGET_TRACKER_TOOLS_EVENT_RECORDER_H_
