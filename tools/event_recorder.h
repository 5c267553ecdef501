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
#include "tools/event_timeline.h"
#include "tracker/target_tracker.h"

// "event,start_frame,end_frame,start_time_ms,end_time_ms,frames_motion,frames_template,x,y,
// width,height" and a line feed.
std::string eventsCsvHeader();

// The row of `event` in events.csv, with a line feed.
std::string eventsCsvRow(const EventRecord& event);

// The events are those of an EventTimeline of `gapSeconds`, ending at the end of the run at
// the latest. An event's clip holds the annotated frames from `preRollSeconds` before its start to
// its end; its picture is the annotated frame in which the target's rectangle was largest (the
// first such one).
//
// The starts and ends are decided on the frame thread; the clips are made of the packets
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
  // As addFrame(), but gives the pixels away as AnnotatedWriter::give() does, with no copy:
  // nobody may write to them afterwards.
  bool giveFrame(int64_t frame, double timeMs, const cv::Mat& annotated,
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
  // The timeline's event with its name and paths.
  EventRecord current() const;
  bool take(int64_t frame, double timeMs, const cv::Mat& annotated, bool given,
            const TargetTracker& tracker, EventChange* change, std::string* error);
  bool startEvent(std::string* error);
  bool endEvent(int64_t lastWritten, EventChange* change, std::string* error);
  bool writePicture(std::string* error);
  bool writeEventsCsv(std::string* error);

  Settings settings_;
  std::vector<EventRecord> events_;
  std::unique_ptr<AnnotatedWriter> ownWriter_;
  AnnotatedWriter* writer_ = nullptr;
  int64_t nextNumber_ = 1;

  EventTimeline timeline_;
  std::string name_;  // the open event's
  cv::Mat picture_;
  int64_t pictureArea_ = -1;
};

#endif  // TARGET_TRACKER_TOOLS_EVENT_RECORDER_H_
