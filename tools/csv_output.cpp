/*
 * Writes the CSV to standard output directly, or to a file through the temporary path of a
 * PendingFile. open() chooses the destination and has to come first; writeRow() puts the header
 * ahead of the first row; finish() flushes the stream and closes a file; commit() comes last. Both
 * row and header go through put(), so a short write gets the same one-line message.
 */
#include "tools/csv_output.h"

#include <cerrno>
#include <cstring>

#include "tools/csv_rows.h"

namespace {

std::string failure(const std::string& name, bool toStdout, int errnum) {
  if (toStdout) return std::string("cannot write standard output: ") + std::strerror(errnum);
  return cannotWrite(name, std::strerror(errnum));
}

}  // namespace

CsvOutput::~CsvOutput() {
  // Standard output belongs to the process and stays open. finish() clears out_ before closing a
  // file, so this closes only a file left unfinished.
  if (out_ != nullptr && !toStdout_) std::fclose(out_);
}

bool CsvOutput::open(const std::string& path, std::string* error) {
  name_ = path;
  if (path == "-") {
    toStdout_ = true;
    flushEachRow_ = true;
    out_ = stdout;
  } else {
    if (!file_.create(path, "", error)) return false;
    out_ = std::fopen(file_.tempPath().c_str(), "w");
    if (out_ == nullptr) {
      *error = cannotWrite(path, std::strerror(errno));
      return false;
    }
    flushEachRow_ = file_.inPlace();
  }
  return true;
}

bool CsvOutput::writeRow(int64_t frameIndex, const TargetTracker& tracker, double timeMs,
                         std::string* error) {
  if (!headerWritten_ && !put(csvHeader(), error)) return false;
  headerWritten_ = true;
  if (!put(csvRow(frameIndex, tracker, timeMs), error)) return false;
  if (flushEachRow_ && std::fflush(out_) != 0) {
    *error = failure(name_, toStdout_, errno);
    return false;
  }
  return true;
}

bool CsvOutput::put(const std::string& line, std::string* error) {
  if (std::fwrite(line.data(), 1, line.size(), out_) != line.size()) {
    *error = failure(name_, toStdout_, errno);
    return false;
  }
  return true;
}

bool CsvOutput::finish(std::string* error) {
  if (!headerWritten_ && !put(csvHeader(), error)) return false;
  headerWritten_ = true;
  if (toStdout_) {
    if (std::fflush(out_) != 0 || std::ferror(out_)) {
      *error = failure(name_, toStdout_, errno);
      return false;
    }
    return true;
  }
  std::FILE* out = out_;
  // Cleared first because fclose ends the stream even when it fails, and the destructor must not
  // close it again.
  out_ = nullptr;
  // fclose reports the errors of the last buffered writes, such as a full disk.
  const bool flushed = std::fflush(out) == 0 && !std::ferror(out);
  // fclose may change errno, so the value from a failed flush is kept for the message.
  const int savedErrno = errno;
  if (std::fclose(out) != 0 || !flushed) {
    *error = failure(name_, false, flushed ? errno : savedErrno);
    return false;
  }
  return true;
}

bool CsvOutput::commit(std::string* error) {
  return toStdout_ || file_.commit(error);
}
