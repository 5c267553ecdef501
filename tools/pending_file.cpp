#include "tools/pending_file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace {

mode_t newFileMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// The temporary files alive now, for removeUnfinishedFiles(). Plain arrays, so that a signal
// handler can walk them; a slot is filled before it is marked used and unmarked before it is
// reused.
constexpr int kSlots = 32;  // the bound pending_file.h states
char slotPaths[kSlots][PATH_MAX];
volatile sig_atomic_t slotUsed[kSlots];

int takeSlot(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kSlots; ++i) {
    if (slotUsed[i]) continue;
    std::memcpy(slotPaths[i], path.c_str(), path.size() + 1);
    slotUsed[i] = 1;
    return i;
  }
  return -1;
}

void releaseSlot(int slot) {
  if (slot >= 0) slotUsed[slot] = 0;
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Follows symbolic links from `path` to the name of the file they lead to, which need not
// exist. False with errno set when a link cannot be read or they go round in a loop.
bool followLinks(std::string path, std::string* resolved) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return false;
      *resolved = path;  // a name still to be created
      return true;
    }
    if (!S_ISLNK(st.st_mode)) {
      *resolved = path;
      return true;
    }
    std::vector<char> link(PATH_MAX + 1);
    const ssize_t n = readlink(path.c_str(), link.data(), PATH_MAX);
    if (n < 0) return false;
    const std::string to(link.data(), n);
    path = to[0] == '/' || path.find('/') == std::string::npos ? to : folderOf(path) + "/" + to;
  }
  errno = ELOOP;
  return false;
}

bool syncFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  const int savedErrno = errno;
  close(fd);
  errno = savedErrno;
  return ok;
}

}  // namespace

void removeUnfinishedFiles() {
  for (int i = 0; i < kSlots; ++i) {
    if (slotUsed[i]) unlink(slotPaths[i]);
  }
}

std::string cannotWrite(const std::string& path, const std::string& reason) {
  return "cannot write '" + path + "': " + reason;
}

PendingFile::~PendingFile() {
  if (!tempPath_.empty() && !inPlace_ && !committed_) std::remove(tempPath_.c_str());
  releaseSlot(slot_);
}

bool PendingFile::create(const std::string& target, const std::string& suffix, std::string* error) {
  target_ = target;
  mode_t mode = newFileMode();
  struct stat st;
  if (stat(target.c_str(), &st) == 0) {  // follows symbolic links
    // Caught here rather than by the rename at the end, after the whole video was read.
    if (S_ISDIR(st.st_mode)) {
      *error = cannotWrite(target, "it is a folder");
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      inPlace_ = true;
      tempPath_ = target;
      return true;
    }
    mode = st.st_mode & 07777;
    std::error_code ec;
    const std::filesystem::path resolved = std::filesystem::canonical(target, ec);
    if (ec) {
      *error = cannotWrite(target, ec.message());
      return false;
    }
    renameTo_ = resolved.string();
  } else {
    if (!target.empty() && target.back() == '/') {
      *error = cannotWrite(target, "it names a folder");
      return false;
    }
    // A new name, or a dangling link: the file its links end in is the one to create.
    if (errno != ENOENT || !followLinks(target, &renameTo_)) {
      *error = cannotWrite(target, std::strerror(errno));
      return false;
    }
    // A name too long for its folder would fail only at the rename, after all the work.
    const std::string folder = folderOf(renameTo_);
    const size_t slash = renameTo_.rfind('/');
    const size_t nameLength =
        slash == std::string::npos ? renameTo_.size() : renameTo_.size() - slash - 1;
    const long nameMax = pathconf(folder.c_str(), _PC_NAME_MAX);
    if (nameMax > 0 && nameLength > static_cast<size_t>(nameMax)) {
      *error = cannotWrite(target, std::strerror(ENAMETOOLONG));
      return false;
    }
  }

  const std::string tail = ".partial" + suffix;
  std::string pattern = folderOf(renameTo_) + "/.target-tracker-replay-XXXXXX" + tail;
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkstemps(name.data(), static_cast<int>(tail.size()));
  if (fd < 0) {
    *error = cannotWrite(target, std::strerror(errno));
    return false;
  }
  tempPath_ = name.data();
  slot_ = takeSlot(tempPath_);
  // mkstemps makes the file private (0600); the finished output should look like any other.
  const bool ok = fchmod(fd, mode) == 0;
  const int savedErrno = errno;
  close(fd);
  if (!ok) {
    *error = cannotWrite(target, std::strerror(savedErrno));
    return false;
  }
  return true;
}

bool PendingFile::commit(std::string* error) {
  if (inPlace_) return true;
  if (!syncFile(tempPath_) || std::rename(tempPath_.c_str(), renameTo_.c_str()) != 0) {
    *error = cannotWrite(target_, std::strerror(errno));
    return false;  // the destructor removes the temporary file
  }
  committed_ = true;
  releaseSlot(slot_);
  slot_ = -1;
  // The new name itself reaches the disk with its folder; a failure here loses no data.
  const int folder = open(folderOf(renameTo_).c_str(), O_RDONLY | O_DIRECTORY);
  if (folder >= 0) {
    fsync(folder);
    close(folder);
  }
  return true;
}
