// Small synthetic scenes for the tracker's unit tests: black frames with painted regions whose
// every pixel moved, and the mask shapes that the motion stage is known to turn them into.
#ifndef TARGET_TRACKER_TESTS_TRACKER_SYNTHETIC_FRAMES_H_
#define TARGET_TRACKER_TESTS_TRACKER_SYNTHETIC_FRAMES_H_

#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "tests/support/image_equality.h"
#include "tracker/target_tracker.h"

namespace synthetic {

const cv::Size kVga(640, 480);

// A frame of one colour, 8UC3.
inline cv::Mat solidFrame(cv::Size size, cv::Scalar bgr = cv::Scalar::all(0)) {
  return cv::Mat(size, CV_8UC3, bgr);
}

// `background` with every rectangle of `moving` painted in `paint`.
inline cv::Mat paintedFrame(cv::Size size, const std::vector<cv::Rect>& moving,
                            cv::Scalar paint = cv::Scalar::all(255),
                            cv::Scalar background = cv::Scalar::all(0)) {
  cv::Mat frame = solidFrame(size, background);
  for (const cv::Rect& r : moving) frame(r).setTo(paint);
  return frame;
}

// Gives the tracker `previous` as its history and `current` as its frame, then runs the motion
// stage. status and lastRect are left as the caller set them.
inline void runMotion(TargetTracker& t, const cv::Mat& previous, const cv::Mat& current) {
  t.setFrame(previous);
  t.advanceHistory();
  t.setFrame(current);
  t.detectMotion();
}

// The motion stage on a black previous frame and a current frame where `moving` turned white.
inline void runMotion(TargetTracker& t, cv::Size size, const std::vector<cv::Rect>& moving) {
  runMotion(t, solidFrame(size), paintedFrame(size, moving));
}

// The cleaned mask that a solid painted rectangle ends as, away from the image border: the
// rectangle grown by 10 pixels on each side, without its four corner pixels.
inline cv::Rect grownRect(const cv::Rect& painted) {
  return cv::Rect(painted.x - 10, painted.y - 10, painted.width + 20, painted.height + 20);
}

// A 0/255 mask of `size` holding `r` filled, minus the corner pixels listed in `corners`
// (bit 0 top-left, 1 top-right, 2 bottom-left, 3 bottom-right).
inline cv::Mat rectMask(cv::Size size, const cv::Rect& r, int corners = 0xF) {
  cv::Mat mask(size, CV_8UC1, cv::Scalar(0));
  mask(r).setTo(255);
  const cv::Point c[4] = {{r.x, r.y},
                          {r.x + r.width - 1, r.y},
                          {r.x, r.y + r.height - 1},
                          {r.x + r.width - 1, r.y + r.height - 1}};
  for (int i = 0; i < 4; ++i)
    if (corners & (1 << i)) mask.at<uint8_t>(c[i]) = 0;
  return mask;
}

// The outer contours of a 0/255 mask as the contour finder lists them, without altering it.
inline std::vector<std::vector<cv::Point>> outerContours(const cv::Mat& mask) {
  cv::Mat scratch = mask.clone();
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(scratch, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
  return contours;
}

}  // namespace synthetic

#endif  // TARGET_TRACKER_TESTS_TRACKER_SYNTHETIC_FRAMES_H_
