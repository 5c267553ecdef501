// An output file that shows up under its own name only when it is complete.
#ifndef TARGET_TRACKER_TOOLS_PENDING_FILE_H_
#define TARGET_TRACKER_TOOLS_PENDING_FILE_H_

#include <string>

// Written under a temporary name in the target's folder, synced to the disk and renamed over
// the target by commit(), and removed when the object goes away uncommitted, so that an
// interrupted or failed run never leaves a half-written file under the name the user asked
// for.
//
// A target that exists and is no regular file (a device such as /dev/null, a FIFO) is written
// in place: renaming over it would replace the device with a plain file. A symbolic link is
// written through, as `cp` and the shell's `>` do, whether the file it leads to exists or not:
// the link stays, and the file it names is created or replaced.
class PendingFile {
 public:
  PendingFile() = default;
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Creates the empty file ".target-tracker-replay-XXXXXX.partial<suffix>" (X: random) in the
  // folder of the file to be replaced, with the permissions of that file, or those of a new
  // file (0666 less the umask). The name has a fixed length, so any name the file system takes
  // for the target also leaves room for it; the suffix lets a writer that goes by the extension
  // see the right one. On failure returns false and sets *error to one line naming `target`.
  bool create(const std::string& target, const std::string& suffix, std::string* error);

  // The file to be written by the caller: the temporary file, or the target itself when it is
  // written in place; empty before create().
  const std::string& tempPath() const { return tempPath_; }
  // The name given to create().
  const std::string& target() const { return target_; }
  // Whether the target is written in place (a device or a FIFO).
  bool inPlace() const { return inPlace_; }

  // Flushes the temporary file to the disk, which reports write errors that the kernel found
  // only after the writes returned, then renames it over the target. On failure removes it,
  // returns false and sets *error to one line naming the target.
  bool commit(std::string* error);

 private:
  std::string target_;
  std::string renameTo_;  // target_, or the file its symbolic links lead to
  std::string tempPath_;
  int slot_ = -1;  // in the list that removeUnfinishedFiles() works through
  bool inPlace_ = false;
  bool committed_ = false;
};

// Removes the temporary files of the PendingFiles alive now, as far as they were registered: at
// most 32 at once, each with a path shorter than PATH_MAX (a file beyond that is left behind).
// Async-signal-safe: it is meant for a signal handler that ends the process at once.
void removeUnfinishedFiles();

// "cannot write '<path>': <reason>", the one line of an output that failed.
std::string cannotWrite(const std::string& path, const std::string& reason);

#endif  // TARGET_TRACKER_TOOLS_PENDING_FILE_H_
