/*
 * Compares the frame with the previous one to find a moving target and leaves the outcome in the
 * tracker's fields. Changed pixels become a cleaned mask, the mask becomes outlines, and the first
 * outline of acceptable length becomes the candidate. Tests of jump, shape and clutter then decide
 * the status bits, which the next call reads again.
 */
#include "tracker/reference/plain_motion.h"

#include <cstdlib>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace target_tracker {

void plainComputeDensity(TargetTracker& t, cv::Mat mask) {
  cv::Mat image_bin;
  mask.copyTo(image_bin);
  // Ones instead of 255 make the filter's sum a count: 12 moving pixels in a window give 12, where
  // 255s would saturate the 8-bit result.
  cv::threshold(image_bin, image_bin, 10, 1, cv::THRESH_BINARY);
  cv::Mat Kernel(5, 5, CV_8UC1, cv::Scalar(1));
  cv::filter2D(image_bin, t.density, image_bin.depth(), Kernel, cv::Point(-1, -1), 0,
               cv::BORDER_DEFAULT);
}

void plainDetectMotion(TargetTracker& t) {
  if (!(t.stages & TargetTracker::STAGE_MOTION) || t.prevFrame.data == nullptr) return;
  if (t.frame.size() != t.prevFrame.size() || t.frame.type() != t.prevFrame.type() ||
      t.frame.type() != CV_8UC3)
    return;

  cv::Mat imageTem_gray1, imageTem_gray2;
  cv::cvtColor(t.frame, imageTem_gray1, cv::COLOR_BGR2GRAY, 0);
  cv::cvtColor(t.prevFrame, imageTem_gray2, cv::COLOR_BGR2GRAY, 0);
  cv::absdiff(imageTem_gray1, imageTem_gray2, t.motionMask);
  cv::threshold(t.motionMask, t.motionMask, 30, 255, cv::THRESH_BINARY);
  plainComputeDensity(t, t.motionMask);
  cv::threshold(t.density, t.motionMask, 10, 255, cv::THRESH_BINARY);
  cv::dilate(t.motionMask, t.motionMask, cv::Mat(), cv::Point(-1, -1), 20, cv::BORDER_CONSTANT,
             cv::morphologyDefaultBorderValue());
  cv::erode(t.motionMask, t.motionMask, cv::Mat(), cv::Point(-1, -1), 10, cv::BORDER_CONSTANT,
            cv::morphologyDefaultBorderValue());

  cv::Mat imageTem_diff;
  t.motionMask.copyTo(imageTem_diff);
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(imageTem_diff, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE,
                   cv::Point(0, 0));
  int discarded = 0;
  for (auto itc = contours.begin(); itc != contours.end();) {
    // CHAIN_APPROX_NONE keeps every border point, so size() is the outline's length: a filled
    // 100x100 square has 396 points and stays, a 60x60 one has 236 and goes.
    if (itc->size() < 300 || itc->size() > 2000) {
      itc = contours.erase(itc);
      ++discarded;
    } else {
      ++itc;
    }
  }

  bool accepted = false;
  if (!contours.empty()) {
    t.targetRect = cv::boundingRect(contours.front());
    accepted = true;
    // The jump test applies only while the status bits still show a target held from an earlier
    // cycle; otherwise lastRect is not consulted.
    if (t.status & (TargetTracker::STATUS_DETECTED | TargetTracker::STATUS_MATCHED)) {
      if (std::abs(t.lastRect.height - t.targetRect.height) > 30 ||
          std::abs(t.lastRect.width - t.targetRect.width) > 30 ||
          std::abs(t.lastRect.x - t.targetRect.x) > 50 ||
          std::abs(t.lastRect.y - t.targetRect.y) > 50)
        accepted = false;
    }
    const double ratio = static_cast<double>(t.targetRect.height) / t.targetRect.width;
    if (ratio < 0.67 || ratio > 1.5) accepted = false;
    // Three or more dropped outlines reject even a well-shaped candidate.
    if (discarded > 2) accepted = false;
  }

  if (accepted) {
    t.frame(t.targetRect).copyTo(t.templ);
    t.templSize = cv::Size(t.targetRect.width, t.targetRect.height);
    t.lastRect = t.targetRect;
    t.status |= TargetTracker::STATUS_DETECTED;
    t.status &= ~TargetTracker::STATUS_MATCHED;
  } else {
    // lastRect and templ survive a rejection, so a template search can still use the last picture.
    t.targetRect = cv::Rect(t.lastRect.x, t.lastRect.y, 0, 0);
    t.status &= ~TargetTracker::STATUS_DETECTED;
  }
}

}  // namespace target_tracker
