// The three pictures a shown frame can carry, checked against marks drawn independently here.
#include "app/frame_annotation.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

namespace {

const cv::Scalar kBackground(90, 90, 90);
const cv::Scalar kGreen(0, 255, 0);
const cv::Scalar kRed(0, 0, 255);

bool isColour(const cv::Vec3b& px, const cv::Scalar& colour) {
  return px == cv::Vec3b(colour[0], colour[1], colour[2]);
}

int countColour(const cv::Mat& image, const cv::Scalar& colour, cv::Rect area) {
  area &= cv::Rect(0, 0, image.cols, image.rows);
  int n = 0;
  for (int y = area.y; y < area.y + area.height; ++y)
    for (int x = area.x; x < area.x + area.width; ++x)
      n += isColour(image.at<cv::Vec3b>(y, x), colour);
  return n;
}

int differingPixels(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat diff;
  cv::absdiff(a, b, diff);
  cv::cvtColor(diff, diff, cv::COLOR_BGR2GRAY);
  return cv::countNonZero(diff);
}

struct Picture {
  const char* name;
  int32_t status;
  cv::Rect targetRect;
  int32_t matchLevel;
  const char* confidenceText;  // expected text at (10, 30), or nullptr
  bool lostWarning;
};

// Test names and failure messages show the case's name, not its bytes.
void PrintTo(const Picture& c, std::ostream* os) {
  *os << c.name;
}

const Picture kPictures[] = {
    {"first_cycle", 0, cv::Rect(0, 0, 0, 0), 0, nullptr, true},
    {"lost_after_rejection", 0, cv::Rect(300, 260, 0, 0), 999, nullptr, true},
    {"detected", TargetTracker::STATUS_DETECTED, cv::Rect(300, 260, 120, 110), 0, nullptr, false},
    {"detected_level_not_drawn", TargetTracker::STATUS_DETECTED, cv::Rect(20, 20, 80, 90), 999,
     nullptr, false},
    {"matched_level_0", TargetTracker::STATUS_MATCHED, cv::Rect(200, 240, 90, 100), 0,
     "Match Cfdlevl:0", false},
    {"matched_level_7", TargetTracker::STATUS_MATCHED, cv::Rect(200, 240, 90, 100), 7,
     "Match Cfdlevl:7", false},
    {"matched_level_219", TargetTracker::STATUS_MATCHED, cv::Rect(200, 240, 90, 100), 219,
     "Match Cfdlevl:219", false},
    // The rectangle is drawn last, so it lies on top of the warning it crosses.
    {"rectangle_over_warning", 0, cv::Rect(150, 150, 200, 40), 0, nullptr, true},
    {"rectangle_over_text", TargetTracker::STATUS_MATCHED, cv::Rect(40, 10, 60, 40), 150,
     "Match Cfdlevl:150", false},
    // A zero-size rectangle is drawn too, and leaves no trace.
    {"detected_zero_size", TargetTracker::STATUS_DETECTED, cv::Rect(300, 260, 0, 0), 0, nullptr,
     false},
    {"matched_zero_width", TargetTracker::STATUS_MATCHED, cv::Rect(300, 260, 0, 50), 12,
     "Match Cfdlevl:12", false},
};

class FrameAnnotation : public ::testing::TestWithParam<Picture> {
 protected:
  cv::Mat blank() const { return cv::Mat(480, 640, CV_8UC3, kBackground); }

  TargetTracker trackerFor(const Picture& p) const {
    TargetTracker tracker;
    tracker.status = p.status;
    tracker.targetRect = p.targetRect;
    tracker.matchLevel = p.matchLevel;
    return tracker;
  }

  // The marks as they must look, drawn here with the plain drawing calls.
  cv::Mat expected(const Picture& p) const {
    cv::Mat image = blank();
    if (p.confidenceText)
      cv::putText(image, p.confidenceText, cv::Point(10, 30), cv::FONT_HERSHEY_SIMPLEX, 0.5, kGreen,
                  1, cv::LINE_8);
    if (p.lostWarning)
      cv::putText(image, "Target Lost", cv::Point(140, 200), cv::FONT_HERSHEY_SIMPLEX, 2.0, kRed, 3,
                  cv::LINE_8);
    if (!p.targetRect.empty()) {
      const cv::Rect& r = p.targetRect;
      cv::rectangle(image, cv::Point(r.x, r.y), cv::Point(r.x + r.width - 1, r.y + r.height - 1),
                    kGreen, 2, cv::LINE_8);
    }
    return image;
  }
};

TEST_P(FrameAnnotation, DrawsExactlyTheMarksOfItsStatus) {
  const Picture& p = GetParam();
  cv::Mat image = blank();
  annotateFrame(image, trackerFor(p));
  EXPECT_EQ(differingPixels(image, expected(p)), 0);
}

TEST_P(FrameAnnotation, RedWarningOnlyWhileNothingIsHeld) {
  const Picture& p = GetParam();
  cv::Mat image = blank();
  annotateFrame(image, trackerFor(p));
  const int red = countColour(image, kRed, cv::Rect(0, 0, image.cols, image.rows));
  if (p.lostWarning) {
    // Large letters from x = 140 with their baseline at y = 200.
    EXPECT_GT(countColour(image, kRed, cv::Rect(140, 150, 340, 51)), 2000);
    EXPECT_EQ(countColour(image, kRed, cv::Rect(0, 0, 135, 480)), 0);
    EXPECT_EQ(countColour(image, kRed, cv::Rect(0, 0, 640, 140)), 0);
  } else {
    EXPECT_EQ(red, 0);
  }
}

TEST_P(FrameAnnotation, GreenOutlineAtTheTargetCorners) {
  const Picture& p = GetParam();
  cv::Mat image = blank();
  annotateFrame(image, trackerFor(p));
  const cv::Rect& r = p.targetRect;
  if (r.empty()) {
    // Only the confidence text may be green, and it stays in the top-left corner.
    EXPECT_EQ(countColour(image, kGreen, cv::Rect(0, 40, 640, 440)), 0);
    EXPECT_EQ(countColour(image, kGreen, cv::Rect(200, 0, 440, 480)), 0);
    return;
  }
  EXPECT_TRUE(isColour(image.at<cv::Vec3b>(r.y, r.x), kGreen));
  EXPECT_TRUE(isColour(image.at<cv::Vec3b>(r.y + r.height - 1, r.x + r.width - 1), kGreen));
  EXPECT_TRUE(isColour(image.at<cv::Vec3b>(r.y + r.height / 2, r.x), kGreen));
  EXPECT_TRUE(isColour(image.at<cv::Vec3b>(r.y, r.x + r.width / 2), kGreen));
  // An outline, not a filled box, and nothing beyond the line's own width.
  if (!p.confidenceText) {
    EXPECT_EQ(countColour(image, kGreen, cv::Rect(r.x + 3, r.y + 3, r.width - 6, r.height - 6)), 0);
    const cv::Rect grown(r.x - 2, r.y - 2, r.width + 4, r.height + 4);
    EXPECT_EQ(countColour(image, kGreen, cv::Rect(0, 0, 640, 480)),
              countColour(image, kGreen, grown));
  }
}

INSTANTIATE_TEST_SUITE_P(Pictures, FrameAnnotation, ::testing::ValuesIn(kPictures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FrameAnnotationText, ConfidenceTextCarriesTheLevelWithoutPaddingOrSign) {
  // "Match Cfdlevl:7" and "Match Cfdlevl:007" or "Match Cfdlevl: 7" must not look alike.
  TargetTracker tracker;
  tracker.status = TargetTracker::STATUS_MATCHED;
  tracker.matchLevel = 7;
  cv::Mat image(480, 640, CV_8UC3, kBackground);
  annotateFrame(image, tracker);
  for (const char* wrong : {"Match Cfdlevl:007", "Match Cfdlevl: 7", "Match Cfdlevl:+7"}) {
    cv::Mat other(480, 640, CV_8UC3, kBackground);
    cv::putText(other, wrong, cv::Point(10, 30), cv::FONT_HERSHEY_SIMPLEX, 0.5, kGreen, 1,
                cv::LINE_8);
    EXPECT_GT(differingPixels(image, other), 0) << wrong;
  }
}

TEST(FrameAnnotationClipping, SmallFramesAndRectanglesPastTheEdgeAreClipped) {
  struct Case {
    cv::Size frame;
    int32_t status;
    cv::Rect rect;
  };
  const Case cases[] = {
      {{100, 60}, 0, {0, 0, 0, 0}},                                 // warning mostly outside
      {{20, 20}, TargetTracker::STATUS_MATCHED, {5, 5, 100, 100}},  // all marks past the edge
      {{640, 480}, TargetTracker::STATUS_DETECTED, {600, 450, 100, 100}},  // rectangle half outside
      {{640, 480}, TargetTracker::STATUS_DETECTED, {-50, -50, 80, 80}},
  };
  for (const Case& c : cases) {
    TargetTracker tracker;
    tracker.status = c.status;
    tracker.targetRect = c.rect;
    cv::Mat image(c.frame, CV_8UC3, kBackground);
    uchar* pixels = image.data;
    EXPECT_NO_THROW(annotateFrame(image, tracker));
    EXPECT_EQ(image.data, pixels);  // drawn in place
    EXPECT_EQ(image.size(), c.frame);
  }
  // The visible part of a clipped warning still shows.
  TargetTracker lost;
  cv::Mat narrow(220, 200, CV_8UC3, kBackground);
  annotateFrame(narrow, lost);
  EXPECT_GT(countColour(narrow, kRed, cv::Rect(140, 150, 60, 51)), 100);
}

TEST(FrameAnnotationSharing, DrawsIntoTheCallersPixels) {
  // The driver passes its frame by value and then shows that same frame.
  TargetTracker tracker;
  cv::Mat image(480, 640, CV_8UC3, kBackground);
  cv::Mat sameStorage = image;
  annotateFrame(image, tracker);
  EXPECT_GT(countColour(sameStorage, kRed, cv::Rect(0, 0, 640, 480)), 2000);
}

}  // namespace
