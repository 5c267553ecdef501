#include "tools/annotated_video.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <opencv2/core/utility.hpp>
#include <vector>

namespace {

constexpr double kFallbackFps = 25;
constexpr int kMinWidth = 8;
constexpr int kMinHeight = 2;

uint32_t littleEndian32(const unsigned char* bytes) {
  return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Why a file could not be written whole, when the writer did not say: appends a block to it
// (it is dropped anyway) and syncs it, which gives the error that stopped the writer as long as
// its cause lasts, such as a full disk or a quota.
std::string writeFailureCause(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
  if (fd < 0) return std::strerror(errno);
  std::vector<char> block(256 * 1024, 0);
  size_t done = 0;
  int err = 0;
  while (done < block.size()) {
    const ssize_t n = ::write(fd, block.data() + done, block.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += n;
  }
  if (err == 0 && fsync(fd) != 0) err = errno;
  close(fd);
  return err != 0 ? std::strerror(err) : "the video writer lost part of the video";
}

// Opens `writer` on `path`. FFmpeg picks the container by the name's extension, which a device
// written in place (/dev/null) lacks: it is then opened through a symbolic link whose name
// ends in ".avi", removed as soon as the writer holds the device open.
bool openWriter(cv::VideoWriter* writer, const std::string& path, double fps, cv::Size size) {
  const int fourcc = cv::VideoWriter::fourcc('M', 'J', 'P', 'G');
  const std::string ext = ".avi";
  if (path.size() >= ext.size() && path.compare(path.size() - ext.size(), ext.size(), ext) == 0) {
    return writer->open(path, cv::CAP_FFMPEG, fourcc, fps, size, true);
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string folder =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/.target-tracker-replay-XXXXXX";
  if (mkdtemp(folder.data()) == nullptr) return false;
  const std::string link = folder + "/video.avi";
  std::string to = path;
  char here[PATH_MAX];
  if (path[0] != '/' && getcwd(here, sizeof here) != nullptr) to = std::string(here) + "/" + path;
  bool opened = false;
  if (symlink(to.c_str(), link.c_str()) == 0) {
    opened = writer->open(link, cv::CAP_FFMPEG, fourcc, fps, size, true);
    unlink(link.c_str());
  }
  rmdir(folder.c_str());
  return opened;
}

}  // namespace

bool plausibleFrameRate(double fps) {
  return fps >= 1 && fps <= 1000;  // false for NaN too
}

double annotatedFrameRate(double sourceFps) {
  return plausibleFrameRate(sourceFps) ? sourceFps : kFallbackFps;
}

bool annotatedVideoFits(cv::Size frame) {
  const cv::Size padded = annotatedVideoSize(frame);
  return static_cast<int64_t>(padded.width) * padded.height <= kMaxAnnotatedPixels;
}

cv::Size annotatedVideoSize(cv::Size frame) {
  const auto even = [](int n) { return n + (n & 1); };
  return cv::Size(std::max(kMinWidth, even(frame.width)), std::max(kMinHeight, even(frame.height)));
}

bool aviIsComplete(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const uint64_t length = static_cast<uint64_t>(in.tellg());
  uint64_t at = 0;
  for (bool first = true; at < length; first = false) {
    unsigned char head[12];
    in.seekg(static_cast<std::streamoff>(at));
    if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return false;
    if (std::memcmp(head, "RIFF", 4) != 0) return false;
    if (first && std::memcmp(head + 8, "AVI ", 4) != 0) return false;
    const uint64_t size = littleEndian32(head + 4);
    at += 8 + size + (size & 1);
  }
  return length > 0 && at == length;
}

bool AnnotatedVideo::create(const std::string& path, double fps, std::string* error) {
  fps_ = fps;
  // The FFmpeg writer picks the container by the extension, so the temporary name ends in
  // ".avi" whatever the final name is.
  return file_.create(path, ".avi", error);
}

bool AnnotatedVideo::write(const cv::Mat& frame, std::string* error) {
  if (!writer_.isOpened()) {
    // FFmpeg rather than OpenCV's own MJPG writer, which rounds the frame rate to an integer.
    if (!openWriter(&writer_, file_.tempPath(), fps_, annotatedVideoSize(frame.size()))) {
      *error = cannotWrite(file_.target(), "the MJPG writer did not open");
      return false;
    }
    size_ = frame.size();
  } else if (frame.size() != size_) {
    // The writer would drop such a frame without a word.
    *error = cannotWrite(file_.target(), "the frame size changed within the video");
    return false;
  }
  const cv::Size videoSize = annotatedVideoSize(size_);
  if (videoSize == size_) {
    writer_.write(frame);
  } else {
    cv::copyMakeBorder(frame, padded_, 0, videoSize.height - size_.height, 0,
                       videoSize.width - size_.width, cv::BORDER_REPLICATE);
    writer_.write(padded_);
  }
  ++framesWritten_;
  return true;
}

bool AnnotatedVideo::finish(std::string* error) {
  writer_.release();
  // A device or a FIFO written in place cannot be read back.
  if (file_.inPlace() || framesWritten_ == 0) return true;
  if (!aviIsComplete(file_.tempPath())) return incomplete(error);
  // The index must hold every frame too.
  cv::VideoCapture check(file_.tempPath(), cv::CAP_FFMPEG);
  const double frames = check.get(cv::CAP_PROP_FRAME_COUNT);
  if (!check.isOpened() || frames != static_cast<double>(framesWritten_)) return incomplete(error);
  return true;
}

bool AnnotatedVideo::incomplete(std::string* error) {
  *error = cannotWrite(file_.target(), writeFailureCause(file_.tempPath()));
  return false;
}

bool AnnotatedVideo::commit(std::string* error) {
  return file_.commit(error);
}
