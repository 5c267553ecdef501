/*
 * Receives FFmpeg's log through one callback, which keeps facts from two kinds of message and, if
 * asked, prints errors. The callback fills `notes` under the mutex, and ffmpegNotes() returns a
 * copy under the same lock. Notes build up until clearFfmpegNotes(), so a caller clears them
 * before the operation it wants to ask about.
 */
#include "tools/ffmpeg_log.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "tools/video_source.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

std::mutex mutex;  // FFmpeg logs from the thread that reads the source
bool printErrors = false;
// Carried by av_log_format_line2() from call to call: whether the next text starts a new line and
// needs a prefix.
int printPrefix = 1;
FfmpegNotes notes;

// FFmpeg's own wording (libavformat/http.c), stable for many releases.
const char kPrematureEnd[] = "Stream ends prematurely at ";
const char kHttpError[] = "HTTP error ";

void onLog(void* context, int level, const char* format, va_list args) {
  if (format == nullptr) return;
  const bool premature = std::strncmp(format, kPrematureEnd, sizeof kPrematureEnd - 1) == 0;
  const bool httpError = std::strncmp(format, kHttpError, sizeof kHttpError - 1) == 0;
  const bool print = printErrors && level <= AV_LOG_ERROR;
  if (!premature && !httpError && !print) return;

  // Formatting uses up a va_list, and `args` is needed again for printing below.
  va_list copy;
  va_copy(copy, args);
  char message[1024];
  std::vsnprintf(message, sizeof message, format, copy);
  va_end(copy);
  std::lock_guard<std::mutex> lock(mutex);
  if (premature) {
    uint64_t at = 0, length = 0;
    // "1000, should be 5000" gives at = 1000 and length = 5000; unless both parse, the notes stay
    // as they were.
    if (std::sscanf(message + sizeof kPrematureEnd - 1, "%" SCNu64 ", should be %" SCNu64, &at,
                    &length) == 2) {
      notes.bodyCutShort = true;
      notes.bodyReceived = at;
      notes.bodyLength = length;
    }
  }
  if (httpError) {
    std::string text = message + sizeof kHttpError - 1;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
      text.pop_back();
    notes.httpError = text;
  }
  if (print) {
    char line[1024];
    av_log_format_line2(context, level, format, args, line, sizeof line, &printPrefix);
    std::fputs(hideCredentials(line).c_str(), stderr);
  }
}

}  // namespace

void takeOverFfmpegLog(bool verbose) {
  printErrors = verbose;
  av_log_set_callback(onLog);
}

FfmpegNotes ffmpegNotes() {
  std::lock_guard<std::mutex> lock(mutex);
  return notes;
}

void clearFfmpegNotes() {
  std::lock_guard<std::mutex> lock(mutex);
  notes = FfmpegNotes();
}
