// A private X display (Xvfb) for one test, with the few things a person does on it: find a
// window, type into it, look at the screen.
#ifndef TARGET_TRACKER_TESTS_E2E_VIRTUAL_DISPLAY_H_
#define TARGET_TRACKER_TESTS_E2E_VIRTUAL_DISPLAY_H_

#include <gtest/gtest.h>

#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

class VirtualDisplay {
 public:
  // Starts Xvfb on a display number that it picks itself (free at that moment), 1280x1024x24.
  // name() is empty when it could not start.
  VirtualDisplay();
  // Stops the server.
  ~VirtualDisplay();

  const std::string& name() const { return name_; }  // ":N"

  // Ids of the windows whose title is exactly `title` (xdotool search); with `viewableOnly`, only
  // those that are mapped and viewable. A window is named before it is mapped, and only a
  // viewable one can take the focus or be seen in a screenshot.
  std::vector<std::string> windowsNamed(const std::string& title, bool viewableOnly = true) const;
  // Gives `window` the keyboard focus, waiting (bounded) until the server reports that it has
  // it, then presses the keys (xdotool key names, e.g. "Escape"); `delayMs` is the pause between
  // presses. Fails with what went wrong: the focus never given, or xdotool failing.
  ::testing::AssertionResult pressKeys(const std::string& window,
                                       const std::vector<std::string>& keys,
                                       int delayMs = 20) const;
  // Where `window` lies on the screen; empty when it cannot be told.
  cv::Rect windowArea(const std::string& window) const;
  // The whole screen as an 8UC3 BGR image (ImageMagick import); empty on failure.
  cv::Mat screenshot(const std::string& scratchDir) const;

 private:
  std::unique_ptr<test_support::ChildProcess> server_;
  std::string name_;
};

#endif  // TARGET_TRACKER_TESTS_E2E_VIRTUAL_DISPLAY_H_
