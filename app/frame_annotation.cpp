// The marks of a shown frame: confidence text, lost warning, target rectangle.
#include "app/frame_annotation.h"

#include <opencv2/imgproc/imgproc_c.h>

#include <cstdio>
#include <opencv2/imgproc.hpp>

namespace {

const cv::Scalar kGreen(0, 255, 0, 0);
const cv::Scalar kRed(0, 0, 255, 0);

// All text goes through here, so that moving off the legacy C text API is one edit.
void drawText(cv::Mat image, const char* text, cv::Point origin, double scale, int thickness,
              const cv::Scalar& colour) {
  CvFont font;
  cvInitFont(&font, CV_FONT_HERSHEY_SIMPLEX, scale, scale, 0, thickness, 8);
  IplImage Ipl_img = cvIplImage(image);  // a header on image's pixels, nothing copied
  cvPutText(&Ipl_img, text, cvPoint(origin.x, origin.y), &font,
            cvScalar(colour[0], colour[1], colour[2], colour[3]));
}

}  // namespace

void annotateFrame(cv::Mat image, const TargetTracker& tracker) {
  char s[20];
  std::snprintf(s, sizeof s, "Match Cfdlevl:%d", tracker.matchLevel);
  if (tracker.status & TargetTracker::STATUS_MATCHED)
    drawText(image, s, cv::Point(10, 30), 0.5, 1, kGreen);
  if (tracker.status == 0) drawText(image, "Target Lost", cv::Point(140, 200), 2.0, 3, kRed);
  cv::rectangle(image, tracker.getTargetRect(), kGreen, 2, 8, 0);
}
