// A small tmpfs mounted for one test, so that a run can fill its disk.
#ifndef TARGET_TRACKER_TESTS_REPLAY_SMALL_DISK_H_
#define TARGET_TRACKER_TESTS_REPLAY_SMALL_DISK_H_

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

class SmallDisk {
 public:
  // Mounts a tmpfs of `bytes` at `path` (created); mounted() says whether that was permitted.
  SmallDisk(const std::string& path, size_t bytes) : path_(path) {
    std::filesystem::create_directories(path);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    mounted_ = mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_) why_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string why_;
};

// Fills the file system of `path` until a write fails, so that the next one fails too.
inline void fillDisk(const std::string& path) {
  FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr) return;
  static const char block[4096] = {};
  while (std::fwrite(block, 1, sizeof block, out) == sizeof block) {
  }
  while (std::fwrite(block, 1, 1, out) == 1 && std::fflush(out) == 0) {
  }
  std::fclose(out);
}

#endif  // TARGET_TRACKER_TESTS_REPLAY_SMALL_DISK_H_
