#include "tools/summary_image.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

cv::Scalar summaryColour(int32_t status) {
  switch (status) {
    case 0:
      return kSummaryLostColour;
    case TargetTracker::STATUS_DETECTED:
      return kSummaryMotionColour;
    case TargetTracker::STATUS_MATCHED:
      return kSummaryMatchColour;
    default:
      return kSummaryOtherColour;
  }
}

bool SummaryImage::create(const std::string& path, std::string* error) {
  return file_.create(path, ".png", error);
}

void SummaryImage::addFrame(const cv::Mat& frame, const TargetTracker& tracker) {
  if (scene_.empty()) scene_ = frame.clone();
  // Statuses other than 0, 1 and 2 do not occur; one byte keeps a day of camera frames small.
  statuses_.push_back(static_cast<uint8_t>(std::min<int32_t>(std::max(tracker.status, 0), 255)));
  if (tracker.status == 0) {
    havePrevious_ = false;
    return;
  }
  const cv::Rect r = tracker.getTargetRect();
  const cv::Point centre(r.x + r.width / 2, r.y + r.height / 2);
  const cv::Scalar colour = summaryColour(tracker.status);
  // Hard-edged lines keep the colours exact in the PNG.
  if (havePrevious_) cv::line(scene_, previous_, centre, colour, 2, cv::LINE_8);
  cv::circle(scene_, centre, 2, colour, cv::FILLED, cv::LINE_8);
  previous_ = centre;
  havePrevious_ = true;
}

cv::Mat SummaryImage::picture() const {
  if (scene_.empty()) return cv::Mat();
  cv::Mat picture(scene_.rows + kSummaryTimelineHeight, scene_.cols, CV_8UC3);
  scene_.copyTo(picture(cv::Rect(0, 0, scene_.cols, scene_.rows)));
  const int64_t frames = static_cast<int64_t>(statuses_.size());
  const int64_t width = scene_.cols;
  for (int64_t x = 0; x < width; ++x) {
    // Frames [first, last) fall on column x; at least one.
    const int64_t first = x * frames / width;
    const int64_t last = std::max(first + 1, (x + 1) * frames / width);
    int counts[256] = {};
    int best = statuses_[first];
    for (int64_t i = first; i < last; ++i) {
      if (++counts[statuses_[i]] > counts[best]) best = statuses_[i];
    }
    picture(cv::Rect(static_cast<int>(x), scene_.rows, 1, kSummaryTimelineHeight))
        .setTo(summaryColour(best));
  }
  return picture;
}

bool SummaryImage::finish(std::string* error) {
  std::vector<uchar> bytes;
  const cv::Mat image = picture();
  if (image.empty() || !cv::imencode(".png", image, bytes)) {
    *error = cannotWrite(file_.target(), "the PNG encoder failed");
    return false;
  }
  std::FILE* out = std::fopen(file_.tempPath().c_str(), "wb");
  if (out == nullptr) {
    *error = cannotWrite(file_.target(), std::strerror(errno));
    return false;
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size() &&
                       std::fflush(out) == 0 && !std::ferror(out);
  const int savedErrno = errno;
  if (std::fclose(out) != 0 || !written) {
    *error = cannotWrite(file_.target(), std::strerror(written ? errno : savedErrno));
    return false;
  }
  return true;
}

bool SummaryImage::commit(std::string* error) {
  return file_.commit(error);
}
