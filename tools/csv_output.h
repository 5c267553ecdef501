// The replay CSV going to a file or to standard output.
#ifndef TARGET_TRACKER_TOOLS_CSV_OUTPUT_H_
#define TARGET_TRACKER_TOOLS_CSV_OUTPUT_H_

#include <cstdint>
#include <cstdio>
#include <string>

#include "tools/pending_file.h"
#include "tracker/target_tracker.h"

// Each operation returns false and sets *error to one line naming the output when it fails;
// after a failure the object must only be destroyed, which drops an unfinished file.
class CsvOutput {
 public:
  CsvOutput() = default;
  ~CsvOutput();
  CsvOutput(const CsvOutput&) = delete;
  CsvOutput& operator=(const CsvOutput&) = delete;

  // "-" streams to standard output; any other path is written under a temporary name and
  // takes its own name in finish(). Writes nothing yet: the header comes with the first row,
  // so that a failure found before the first frame leaves standard output untouched.
  bool open(const std::string& path, std::string* error);
  // Appends the row of the cycle just run on `tracker`, for the frame at `timeMs` in the
  // source. Standard output, a pipe, a terminal or a device gets each row at once, so that a
  // reader sees the frames while the run goes on; a regular file is read only at the end.
  bool writeRow(int64_t frameIndex, const TargetTracker& tracker, double timeMs,
                std::string* error);
  // Writes the header if no row came, flushes everything and, for a file, closes it.
  bool finish(std::string* error);
  // Gives a finished file its name; nothing to do for standard output.
  bool commit(std::string* error);

 private:
  bool put(const std::string& line, std::string* error);

  std::string name_;  // as the user gave it, for messages
  std::FILE* out_ = nullptr;
  bool toStdout_ = false;
  bool headerWritten_ = false;
  bool flushEachRow_ = false;
  PendingFile file_;
};

#endif  // TARGET_TRACKER_TOOLS_CSV_OUTPUT_H_
