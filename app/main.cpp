// target-tracker: asks for a video source, then follows one moving object in it.
//
// Keys in the "image" window: Escape ends the run (exit status 10), Backspace forgets the target.
// Exit status 1 when the source cannot be opened, 0 at the end of the video, 3 when there is no
// display for the windows (told on standard error before the prompt, as nothing could be shown).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <opencv2/highgui.hpp>
#include <opencv2/videoio.hpp>
#include <optional>
#include <string>
#include <thread>

#include "app/display_check.h"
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
constexpr int kExitNoDisplay = 3;
// Between the bottom of the frame and the template's window: room for the frame window's status
// bar and a window manager's border.
constexpr int kWindowGap = 40;

// A key wait whose result is dropped, lasting the whole time: the library's wait returns at
// once while no window exists, as before the first frame.
void pauseForKey(int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  cv::waitKey(ms);
  std::this_thread::sleep_until(until);
}

// Puts the template's window under the frame's when it first opens; left to itself it opens on
// top of the frame's and hides its upper part, "Target Lost" included. Under it rather than to
// its right: each window is as wide as its toolbar (some 1500 pixels with OpenCV's Qt windows),
// so to the right the template would fall off most screens.
void placeTemplateWindow() {
  const cv::Rect frame = cv::getWindowImageRect("image");
  cv::moveWindow("imageROI", 0, frame.y + frame.height + kWindowGap);
}

}  // namespace

int main() {
  // Declared in this order so that they go in reverse: capture, image, tracker.
  TargetTracker tracker;
  cv::Mat image;
  cv::VideoCapture capture;

  // Asked first: without a display the answer could not be used, and the window library would
  // abort the process at the first frame.
  if (std::optional<std::string> missing =
          missingDisplay(std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"))) {
    std::fprintf(stderr, "target-tracker: %s\n", missing->c_str());
    return kExitNoDisplay;
  }

  writeSourcePrompt(stdout);
  int c = readSourceAnswer(stdin);
  if (c == kAnswerCamera) {
    capture.open(kCameraDevice);
  } else if (c == kAnswerFile) {
    capture.open(std::string(kVideoFile));
  }
  pauseForKey(kOpenWaitMs);
  if (!capture.isOpened()) return kExitNotOpen;

  bool templateWindowOpen = false;

  for (;;) {
    capture.read(image);
    if (image.data == nullptr) return kExitEndOfVideo;

    target_tracker::runTrackingCycle(tracker, image);
    annotateFrame(image, tracker);
    cv::imshow("image", image);
    if (tracker.templ.data != nullptr) {
      cv::imshow("imageROI", tracker.templ);
      if (!templateWindowOpen) placeTemplateWindow();
      templateWindowOpen = true;
    }

    c = cv::waitKey(kFrameWaitMs);
    if (std::optional<int> exitStatus = handleKey(c, tracker)) return *exitStatus;
  }
}
