/*
 * Turns the timeline's start and end decisions into files. Each frame passes through take(), which
 * asks timeline_ what changed, opens a clip on a start, hands the frame to the writer and keeps
 * the best picture so far. At an end, endEvent() closes the clip, writes the picture and rewrites
 * events.csv from events_, which open() first fills with the rows of earlier runs. Both paths
 * derive from name_, so it must stay as it is from startEvent() until endEvent() is done. open()
 * comes before the first frame, as it sets the writer that the other calls use.
 */
#include "tools/event_recorder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <sstream>

#include "tools/csv_rows.h"
#include "tools/pending_file.h"

namespace {

constexpr char kEventsCsv[] = "events.csv";
bool writeBytes(const std::string& path, const std::string& target, const void* data, size_t size,
                std::string* error) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) {
    *error = cannotWrite(target, std::strerror(errno));
    return false;
  }
  const bool written =
      std::fwrite(data, 1, size, out) == size && std::fflush(out) == 0 && !std::ferror(out);
  const int savedErrno = errno;
  // fclose stands first in the condition so that the file is closed after a failed write too. It
  // may change errno, hence the copy above; errno itself counts only when the close is what
  // failed.
  if (std::fclose(out) != 0 || !written) {
    *error = cannotWrite(target, std::strerror(written ? errno : savedErrno));
    return false;
  }
  return true;
}

// A row as eventsCsvRow writes it; false for anything else.
bool parseRow(const std::string& line, EventRecord* event) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  for (std::string field; std::getline(in, field, ',');) fields.push_back(field);
  // Exactly 11 fields make a row. Text that stoll, stod or stoi cannot read, or a number out of
  // range, throws and the row is refused; *event may then be partly filled.
  if (fields.size() != 11 || fields[0].empty()) return false;
  try {
    event->name = fields[0];
    event->startFrame = std::stoll(fields[1]);
    event->endFrame = std::stoll(fields[2]);
    event->startMs = std::stod(fields[3]);
    event->endMs = std::stod(fields[4]);
    event->framesMotion = std::stoll(fields[5]);
    event->framesTemplate = std::stoll(fields[6]);
    event->rect = cv::Rect(std::stoi(fields[7]), std::stoi(fields[8]), std::stoi(fields[9]),
                           std::stoi(fields[10]));
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

std::string utcStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &utc);
  return text;
}

}  // namespace

std::string eventsCsvHeader() {
  return "event,start_frame,end_frame,start_time_ms,end_time_ms,frames_motion,frames_template,"
         "x,y,width,height\n";
}

std::string eventsCsvRow(const EventRecord& event) {
  // The buffers hold the longest values: in counts, two 64-bit numbers take at most 40 characters,
  // four ints 44, the commas and line feed 7, so 91 and the terminator.
  char numbers[200];
  std::snprintf(numbers, sizeof numbers, ",%" PRId64 ",%" PRId64 ",", event.startFrame,
                event.endFrame);
  char counts[200];
  std::snprintf(counts, sizeof counts, ",%" PRId64 ",%" PRId64 ",%d,%d,%d,%d\n", event.framesMotion,
                event.framesTemplate, event.rect.x, event.rect.y, event.rect.width,
                event.rect.height);
  return event.name + numbers + formatMilliseconds(event.startMs) + "," +
         formatMilliseconds(event.endMs) + counts;
}

EventRecorder::~EventRecorder() {
  // A shared writer lives on after this object, so its clips are dropped here, while the
  // recorder's own writer goes with it. A shared writer must therefore outlive the recorder.
  if (writer_ != nullptr && ownWriter_ == nullptr) writer_->dropClips();
}

bool EventRecorder::open(const Settings& settings, AnnotatedWriter* writer, std::string* error) {
  settings_ = settings;
  timeline_ = EventTimeline(settings.gapSeconds);
  if (writer == nullptr) {
    ownWriter_ = std::make_unique<AnnotatedWriter>();
    ownWriter_->create("", settings.fps, error);
    writer = ownWriter_.get();
  }
  writer_ = writer;
  writer_->keepPreRoll(settings.preRollSeconds);
  if (mkdir(settings.dir.c_str(), 0777) != 0 && errno != EEXIST) {
    *error = cannotWrite(settings.dir, std::strerror(errno));
    return false;
  }
  // mkdir gives EEXIST for a plain file of that name too, so the type is checked separately.
  struct stat st;
  if (stat(settings.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = cannotWrite(settings.dir, "not a folder");
    return false;
  }
  const std::string csvPath = settings.dir + "/" + kEventsCsv;
  std::ifstream in(csvPath, std::ios::binary);
  if (in) {
    std::string line;
    // getline strips the line feed, so it is put back for the comparison. An empty file passes, as
    // no line is read, and counts as holding no events.
    if (std::getline(in, line) && line + "\n" != eventsCsvHeader()) {
      *error = cannotWrite(csvPath, "it holds something other than events");
      return false;
    }
    while (std::getline(in, line)) {
      EventRecord event;
      if (!parseRow(line, &event)) {
        *error = cannotWrite(csvPath, "it holds a line that is no event row");
        return false;
      }
      event.clipPath = settings.dir + "/" + event.name + ".avi";
      event.picturePath = settings.dir + "/" + event.name + ".jpg";
      events_.push_back(event);
    }
  }
  // Numbers go on from the rows read: after 3 rows the next event's number is 000004.
  nextNumber_ = static_cast<int64_t>(events_.size()) + 1;
  return true;
}

EventRecord EventRecorder::current() const {
  EventRecord event = timeline_.event();
  event.name = name_;
  event.clipPath = settings_.dir + "/" + name_ + ".avi";
  event.picturePath = settings_.dir + "/" + name_ + ".jpg";
  return event;
}

bool EventRecorder::startEvent(std::string* error) {
  char number[16];
  std::snprintf(number, sizeof number, "%06" PRId64, nextNumber_++);
  name_ = utcStamp() + "-" + number;
  picture_.release();
  // Below the smallest area, so that even an empty rectangle at the start gives the event a
  // picture.
  pictureArea_ = -1;
  return writer_->startClip(current().clipPath, error);
}

bool EventRecorder::addFrame(int64_t frame, double timeMs, const cv::Mat& annotated,
                             const TargetTracker& tracker, EventChange* change,
                             std::string* error) {
  return take(frame, timeMs, annotated, false, tracker, change, error);
}

bool EventRecorder::giveFrame(int64_t frame, double timeMs, const cv::Mat& annotated,
                              const TargetTracker& tracker, EventChange* change,
                              std::string* error) {
  return take(frame, timeMs, annotated, true, tracker, change, error);
}

bool EventRecorder::take(int64_t frame, double timeMs, const cv::Mat& annotated, bool given,
                         const TargetTracker& tracker, EventChange* change, std::string* error) {
  *change = EventChange();
  const cv::Rect rect = tracker.getTargetRect();
  const EventChange::Kind kind = timeline_.addFrame(frame, timeMs, tracker.status, rect);
  // The frame goes to the writer whatever becomes of the event: the video may share it.
  std::string startFailure;
  const bool startFailed = kind == EventChange::kStart && !startEvent(&startFailure);
  // Taken before the write, the count is this frame's index from 0: with 120 frames written, this
  // one is 120, and the clip ends there if the event does.
  const int64_t written = writer_->framesWritten();
  const bool queued =
      given ? writer_->give(annotated, timeMs, error) : writer_->write(annotated, timeMs, error);
  if (!queued) return false;
  if (startFailed) {
    *error = startFailure;
    return false;
  }
  // The strict comparison keeps the earliest of equals: areas 1200, 1500, 1500 leave the second
  // frame as the picture.
  if (timeline_.inEvent() && tracker.status != 0 && rect.area() > pictureArea_) {
    pictureArea_ = rect.area();
    annotated.copyTo(picture_);
  }
  if (kind == EventChange::kStart) {
    change->kind = EventChange::kStart;
    change->event = current();
    change->frame = frame;
    change->timeMs = timeMs;
    return true;
  }
  return kind != EventChange::kEnd || endEvent(written, change, error);
}

bool EventRecorder::finish(EventChange* change, std::string* error) {
  *change = EventChange();
  return timeline_.finish() != EventChange::kEnd ||
         endEvent(writer_->framesWritten() - 1, change, error);
}

bool EventRecorder::endEvent(int64_t lastWritten, EventChange* change, std::string* error) {
  const EventRecord event = current();
  writer_->endClipAfter(lastWritten);
  // The clip is committed only once the picture is written, and the row is added after both, so a
  // failure here leaves events.csv without a row for the event.
  if (!writer_->finishClip(error) || !writePicture(error) || !writer_->commitClip(error)) {
    return false;
  }
  events_.push_back(event);
  if (!writeEventsCsv(error)) return false;
  change->kind = EventChange::kEnd;
  change->event = event;
  change->frame = event.endFrame;
  change->timeMs = event.endMs;
  return true;
}

bool EventRecorder::writePicture(std::string* error) {
  std::vector<uchar> bytes;
  if (picture_.empty() || !cv::imencode(".jpg", picture_, bytes)) {
    *error = cannotWrite(current().picturePath, "the JPEG encoder failed");
    return false;
  }
  PendingFile file;
  return file.create(current().picturePath, ".jpg", error) &&
         writeBytes(file.tempPath(), current().picturePath, bytes.data(), bytes.size(), error) &&
         file.commit(error);
}

bool EventRecorder::writeEventsCsv(std::string* error) {
  std::string text = eventsCsvHeader();
  // The whole file is written anew, earlier runs' rows included, so a row missing from events_
  // would be lost from the folder's list.
  for (const EventRecord& event : events_) text += eventsCsvRow(event);
  const std::string path = settings_.dir + "/" + kEventsCsv;
  PendingFile file;
  return file.create(path, ".csv", error) &&
         writeBytes(file.tempPath(), path, text.data(), text.size(), error) && file.commit(error);
}
