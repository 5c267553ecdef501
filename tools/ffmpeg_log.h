// FFmpeg's log, taken over from OpenCV: what it says about a source that ended early or an
// HTTP error is kept for the tool's own messages, and with --verbose its errors are printed
// with any credentials in URLs hidden.
#ifndef TARGET_TRACKER_TOOLS_FFMPEG_LOG_H_
#define TARGET_TRACKER_TOOLS_FFMPEG_LOG_H_

#include <cstdint>
#include <string>

// Installs the log callback. Call before OpenCV first uses FFmpeg, with neither
// OPENCV_FFMPEG_LOGLEVEL nor OPENCV_FFMPEG_DEBUG set: either makes OpenCV install its own.
// `verbose` prints FFmpeg's errors on standard error, as FFmpeg itself would.
void takeOverFfmpegLog(bool verbose);

// What FFmpeg has logged since the last clearFfmpegNotes().
struct FfmpegNotes {
  // An HTTP body that ended before its Content-Length: the bytes that came and those announced.
  bool bodyCutShort = false;
  uint64_t bodyReceived = 0, bodyLength = 0;
  // The last HTTP error FFmpeg met, as the code and reason of its status line ("404 Not
  // Found"); empty if none.
  std::string httpError;
};
FfmpegNotes ffmpegNotes();
void clearFfmpegNotes();

#endif  // TARGET_TRACKER_TOOLS_FFMPEG_LOG_H_
