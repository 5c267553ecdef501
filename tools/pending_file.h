// An output file that shows up under its own name only when it is complete.
#ifndef TARGET_TRACKER_TOOLS_PENDING_FILE_H_
#define TARGET_TRACKER_TOOLS_PENDING_FILE_H_

#include <string>

// Written under a temporary name beside the target, renamed over the target by commit(), and
// removed when the object goes away uncommitted, so that an interrupted or failed run never
// leaves a half-written file under the name the user asked for.
//
// A target that exists and is no regular file (a device such as /dev/null, a FIFO) is written
// in place: renaming over it would replace the device with a plain file. A symbolic link keeps
// pointing where it did: the file it leads to is the one replaced.
class PendingFile {
 public:
  PendingFile() = default;
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Creates the empty file "<target>.partial-XXXXXX<suffix>" (X: random) in target's folder,
  // with the permissions of the file it replaces, or those of a new file (0666 less the
  // umask). The suffix lets a writer that goes by the extension see the right one. On failure
  // returns false and sets *error to one line naming `target`.
  bool create(const std::string& target, const std::string& suffix, std::string* error);

  // The file to be written by the caller: the temporary file, or the target itself when it is
  // written in place; empty before create().
  const std::string& tempPath() const { return tempPath_; }
  // The name given to create().
  const std::string& target() const { return target_; }

  // Renames the temporary file over the target. On failure removes it, returns false and sets
  // *error to one line naming the target.
  bool commit(std::string* error);

 private:
  std::string target_;
  std::string renameTo_;  // target_, or the file its symbolic link leads to
  std::string tempPath_;
  bool inPlace_ = false;
  bool committed_ = false;
};

// "cannot write '<path>': <reason>", the one line of an output that failed.
std::string cannotWrite(const std::string& path, const std::string& reason);

#endif  // TARGET_TRACKER_TOOLS_PENDING_FILE_H_
