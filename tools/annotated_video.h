// The annotated frames of a replay, as an MJPG AVI.
#ifndef TARGET_TRACKER_TOOLS_ANNOTATED_VIDEO_H_
#define TARGET_TRACKER_TOOLS_ANNOTATED_VIDEO_H_

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>

#include "tools/avi_muxer.h"
#include "tools/mjpeg_encoder.h"
#include "tools/pending_file.h"

// Whether a source's frame rate is one to believe: from 1 to 1000 frames a second. Some
// sources report others (an MPEG-TS gives its 90 kHz clock), which are taken as none.
bool plausibleFrameRate(double fps);

// The frame rate to write at: the source's own, or 25 when it reports none or none plausible.
double annotatedFrameRate(double sourceFps);

// The most pixels that FFmpeg's MJPG encoder takes in a frame (measured: about 264.27 million
// open, a few thousand more do not), rounded down.
constexpr int64_t kMaxAnnotatedPixels = 264000000;

// Whether frames of `frame` size, as padded by annotatedVideoSize, can be written.
bool annotatedVideoFits(cv::Size frame);

// The size the video is written at for frames of `frame` size. FFmpeg's MJPG writer takes
// only frames of even width and height, at least 8 wide and 2 high: it refuses a height of 1,
// shrinks odd sizes, and writes past its buffers for widths under 8. Other frames are padded
// on the right and at the bottom, by repeating their last column and row, to the next size it
// takes.
cv::Size annotatedVideoSize(cv::Size frame);

// Whether `path` holds a whole AVI: RIFF chunks (the first of form "AVI ") whose sizes add up
// to the file's length, as libavformat's muxer leaves them only once every write has succeeded.
bool aviIsComplete(const std::string& path);

// The file of an MJPG AVI made of coded packets (an AnnotatedWriter's or an event's clip).
// Each operation returns false and sets *error to one line naming the output when it fails;
// after a failure the object must only be destroyed, which drops the unfinished file.
//
// Thread safety: one thread at a time uses an object.
class AnnotatedVideo {
 public:
  // Reserves the output beside `path`, so that an unwritable path shows before any work.
  bool create(const std::string& path, std::string* error);
  // Writes the header for the packets of `stream`; before the first add().
  bool open(const MjpegStream& stream, std::string* error);
  // Appends `packet` as the video's next frame.
  bool add(const AVPacket& packet, std::string* error);
  // Closes the video and checks that it reached the disk whole: a full disk, a quota or an I/O
  // error that the muxer did not see shows in the file it leaves.
  bool finish(std::string* error);
  // Gives the finished video its name.
  bool commit(std::string* error);

  // The frames added so far.
  const std::string& target() const { return file_.target(); }

 private:
  bool incomplete(std::string* error);

  PendingFile file_;
  AviMuxer muxer_;
  bool opened_ = false;
  int64_t frames_ = 0;
};

#endif  // TARGET_TRACKER_TOOLS_ANNOTATED_VIDEO_H_
