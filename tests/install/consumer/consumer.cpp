// A program that uses the installed tracker library as any other project would: it opens a
// video, runs one tracking cycle per frame and prints what the tracker holds afterwards, in the
// replay tool's first seven CSV columns.
//
// usage: consumer VIDEO [motion|motion,match]
#include <cstdio>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "tracker/target_tracker.h"
#include "tracker/tracking_cycle.h"
#include "tracker/version.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: consumer VIDEO [motion|motion,match] (tracker %s)\n",
                 TARGET_TRACKER_VERSION);
    return 2;
  }
  int stages = TargetTracker::STAGE_MOTION;
  if (argc == 3 && std::strcmp(argv[2], "motion,match") == 0) {
    stages |= TargetTracker::STAGE_MATCH;
  }

  cv::VideoCapture capture(argv[1], cv::CAP_FFMPEG);
  if (!capture.isOpened()) {
    std::fprintf(stderr, "consumer: cannot open %s\n", argv[1]);
    return 1;
  }
  TargetTracker tracker(stages);
  cv::Mat image;
  std::printf("frame,status,x,y,width,height,match_level\n");
  for (long frame = 0; capture.read(image) && image.data != nullptr; ++frame) {
    target_tracker::runTrackingCycle(tracker, image);
    const cv::Rect rect = tracker.getTargetRect();
    std::printf("%ld,%d,%d,%d,%d,%d,%d\n", frame, static_cast<int>(tracker.status), rect.x, rect.y,
                rect.width, rect.height, static_cast<int>(tracker.matchLevel));
  }
  return 0;
}
