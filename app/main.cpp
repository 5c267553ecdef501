// target-tracker: asks for a video source, then follows one moving object in it.
//
// Keys in the "image" window: Escape ends the run (exit status 10), Backspace forgets the target.
// Exit status 1 when the source cannot be opened, 0 at the end of the video.
#include <chrono>
#include <opencv2/highgui.hpp>
#include <opencv2/videoio.hpp>
#include <optional>
#include <string>
#include <thread>

#include "app/frame_annotation.h"
#include "app/key_handling.h"
#include "app/source_prompt.h"
#include "tracker/target_tracker.h"
#include "tracker/tracking_cycle.h"

namespace {

constexpr int kCameraDevice = 0;
const char kVideoFile[] = "Test.avi";
constexpr int kOpenWaitMs = 1000;
constexpr int kFrameWaitMs = 30;
constexpr int kExitNotOpen = 1;
constexpr int kExitEndOfVideo = 0;

// A key wait whose result is dropped, lasting the whole time: the library's wait returns at
// once while no window exists, as before the first frame.
void pauseForKey(int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  cv::waitKey(ms);
  std::this_thread::sleep_until(until);
}

}  // namespace

int main() {
  // Declared in this order so that they go in reverse: capture, image, tracker.
  TargetTracker tracker;
  cv::Mat image;
  cv::VideoCapture capture;

  writeSourcePrompt(stdout);
  int c = readSourceAnswer(stdin);
  if (c == kAnswerCamera) {
    capture.open(kCameraDevice);
  } else if (c == kAnswerFile) {
    capture.open(std::string(kVideoFile));
  }
  pauseForKey(kOpenWaitMs);
  if (!capture.isOpened()) return kExitNotOpen;

  for (;;) {
    capture.read(image);
    if (image.data == nullptr) return kExitEndOfVideo;

    target_tracker::runTrackingCycle(tracker, image);
    annotateFrame(image, tracker);
    cv::imshow("image", image);
    if (tracker.templ.data != nullptr) cv::imshow("imageROI", tracker.templ);

    c = cv::waitKey(kFrameWaitMs);
    if (std::optional<int> exitStatus = handleKey(c, tracker)) return *exitStatus;
  }
}
