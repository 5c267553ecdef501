#include "tools/pending_file.h"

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

}  // namespace

std::string cannotWrite(const std::string& path, const std::string& reason) {
  return "cannot write '" + path + "': " + reason;
}

PendingFile::~PendingFile() {
  if (!tempPath_.empty() && !inPlace_ && !committed_) std::remove(tempPath_.c_str());
}

bool PendingFile::create(const std::string& target, const std::string& suffix, std::string* error) {
  target_ = target;
  renameTo_ = target;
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
  }

  std::string pattern = renameTo_ + ".partial-XXXXXX" + suffix;
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkstemps(name.data(), static_cast<int>(suffix.size()));
  if (fd < 0) {
    *error = cannotWrite(target, std::strerror(errno));
    return false;
  }
  tempPath_ = name.data();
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
  if (std::rename(tempPath_.c_str(), renameTo_.c_str()) != 0) {
    *error = cannotWrite(target_, std::strerror(errno));
    return false;  // the destructor removes the temporary file
  }
  committed_ = true;
  return true;
}
