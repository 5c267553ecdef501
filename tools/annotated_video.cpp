#include "tools/annotated_video.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <opencv2/videoio.hpp>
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

bool AnnotatedVideo::create(const std::string& path, std::string* error) {
  return file_.create(path, ".avi", error);
}

bool AnnotatedVideo::open(const MjpegStream& stream, std::string* error) {
  std::string why;
  if (!muxer_.open(file_.tempPath(), stream, &why)) {
    *error = cannotWrite(file_.target(), "the MJPG writer did not open: " + why);
    return false;
  }
  opened_ = true;
  return true;
}

bool AnnotatedVideo::add(const AVPacket& packet, std::string* error) {
  std::string why;
  if (!muxer_.add(packet, frames_, &why)) {
    // A device or a FIFO written in place is not written again to learn why: the muxer says.
    if (file_.inPlace()) {
      *error = cannotWrite(file_.target(), why);
      return false;
    }
    return incomplete(error);
  }
  ++frames_;
  return true;
}

bool AnnotatedVideo::finish(std::string* error) {
  std::string why;
  const bool closed = !opened_ || muxer_.finish(&why);
  // A device or a FIFO written in place cannot be read back: the muxer's word is all there is.
  if (file_.inPlace()) {
    if (closed) return true;
    *error = cannotWrite(file_.target(), why);
    return false;
  }
  if (frames_ == 0) return true;
  if (!closed || !aviIsComplete(file_.tempPath())) return incomplete(error);
  // The index must hold every frame too.
  cv::VideoCapture check(file_.tempPath(), cv::CAP_FFMPEG);
  const double frames = check.get(cv::CAP_PROP_FRAME_COUNT);
  if (!check.isOpened() || frames != static_cast<double>(frames_)) return incomplete(error);
  return true;
}

bool AnnotatedVideo::incomplete(std::string* error) {
  *error = cannotWrite(file_.target(), writeFailureCause(file_.tempPath()));
  return false;
}

bool AnnotatedVideo::commit(std::string* error) {
  return file_.commit(error);
}
