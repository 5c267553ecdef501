/*
 * Starts an Xvfb server that picks its own display number, and works on its windows by running
 * command-line tools with DISPLAY set to name_. The constructor waits for the number; if none
 * arrives, name_ stays empty, which callers must check first. Window ids travel as text:
 * windowsNamed() returns them, and pressKeys() and windowArea() take them back.
 */
#include "virtual_display.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <thread>

namespace {

const char kXvfb[] = "Xvfb";
constexpr int kStartTimeoutMs = 20000;
// How long a window may take to accept the keyboard focus once it is viewable.
constexpr std::chrono::seconds kFocusTimeout(20);

// Cuts only trailing spaces and newlines, so "123\n" becomes "123"; blank input gives an empty
// string.
std::string trimmed(const std::string& s) {
  const size_t end = s.find_last_not_of(" \n");
  return end == std::string::npos ? "" : s.substr(0, end + 1);
}

}  // namespace

VirtualDisplay::VirtualDisplay() {
  // Xvfb writes the number of the display it took to this pipe once it accepts clients.
  int fds[2];
  if (pipe(fds) != 0) return;
  // Only the write end is meant for the server, which gets it by number in -displayfd.
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  test_support::ChildOptions server;
  server.argv = {kXvfb,       "-displayfd", std::to_string(fds[1]),
                 "-screen",   "0",          "1280x1024x24",
                 "-nolisten", "tcp",        "-noreset"};
  server.stdoutPath = server.stderrPath = "/dev/null";
  server.keepFds = {fds[1]};
  server_ = std::make_unique<test_support::ChildProcess>(server);
  // With the parent's copy closed, a server that dies early ends the pipe and read() returns 0, so
  // the loop need not wait out its timeout.
  close(fds[1]);

  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  // The timeout applies to each byte, not to the whole number. The bytes "99\n" give the name
  // ":99".
  while (poll(&p, 1, kStartTimeoutMs) > 0) {
    char c;
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  close(fds[0]);
  if (!number.empty()) name_ = ":" + number;
}

VirtualDisplay::~VirtualDisplay() {
  // A clean stop removes the server's lock file and socket.
  if (server_) server_->stop();
}

std::vector<std::string> VirtualDisplay::windowsNamed(const std::string& title,
                                                      bool viewableOnly) const {
  std::vector<std::string> argv = {"timeout", "10", "xdotool", "search"};
  if (viewableOnly) argv.push_back("--onlyvisible");
  // The title becomes part of a regular expression: the anchors demand the whole name, and special
  // characters in it act as a pattern.
  argv.insert(argv.end(), {"--name", "^" + title + "$"});
  const std::string out = test_support::runCommand(argv, {{"DISPLAY", name_}});
  std::vector<std::string> ids;
  std::istringstream lines(out);
  for (std::string id; lines >> id;) ids.push_back(id);
  return ids;
}

::testing::AssertionResult VirtualDisplay::pressKeys(const std::string& window,
                                                     const std::vector<std::string>& keys,
                                                     int delayMs) const {
  // There is no window manager: focus the window directly, then type into the focus. The request
  // fails while the window is not viewable, so it is repeated until the server says the focus is
  // there.
  const auto until = std::chrono::steady_clock::now() + kFocusTimeout;
  for (;;) {
    int code = -1;
    test_support::runCommand({"timeout", "10", "xdotool", "windowfocus", "--sync", window},
                             {{"DISPLAY", name_}}, &code);
    if (code == 0) {
      // A zero exit from windowfocus is not enough: the focus is read back and compared as text,
      // so `window` must be written just as xdotool prints it.
      const std::string focus = trimmed(test_support::runCommand(
          {"timeout", "10", "xdotool", "getwindowfocus"}, {{"DISPLAY", name_}}, &code));
      if (code == 0 && focus == window) break;
    }
    // Tested after an attempt, so at least one is made however slow the tools are.
    if (std::chrono::steady_clock::now() >= until) {
      const std::string state = test_support::runCommand(
          {"timeout", "10", "xwininfo", "-id", window}, {{"DISPLAY", name_}});
      const size_t at = state.find("Map State: ");
      return ::testing::AssertionFailure()
             << "window " << window << " did not take the keyboard focus within "
             << kFocusTimeout.count() << " s ("
             << (at == std::string::npos ? "no such window"
                                         : state.substr(at, state.find('\n', at) - at))
             << ")";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The 20 seconds cover the whole key sequence with its delays; when they run out, timeout exits
  // non-zero and the call reports a failure.
  std::vector<std::string> argv = {
      "timeout", "20", "xdotool", "key", "--clearmodifiers", "--delay", std::to_string(delayMs)};
  argv.insert(argv.end(), keys.begin(), keys.end());
  int code = -1;
  test_support::runCommand(argv, {{"DISPLAY", name_}}, &code);
  if (code != 0) return ::testing::AssertionFailure() << "xdotool key exited with " << code;
  return ::testing::AssertionSuccess();
}

cv::Rect VirtualDisplay::windowArea(const std::string& window) const {
  const std::string out = test_support::runCommand(
      {"timeout", "10", "xdotool", "getwindowgeometry", "--shell", window}, {{"DISPLAY", name_}});
  // Lines of NAME=value: WINDOW, X, Y, WIDTH, HEIGHT, SCREEN.
  std::map<std::string, int> values;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
  }
  // A name missing from the output reads as 0 through operator[], so a command that printed
  // nothing gives an empty rectangle.
  return cv::Rect(values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]);
}

cv::Mat VirtualDisplay::screenshot(const std::string& scratchDir) const {
  const std::string path = scratchDir + "/screen.png";
  int code = -1;
  test_support::runCommand({"timeout", "20", "import", "-display", name_, "-window", "root", path},
                           {{"DISPLAY", name_}}, &code);
  // Without this check, a picture left at the same path by an earlier call could pass for the new
  // one.
  if (code != 0) return cv::Mat();
  return cv::imread(path, cv::IMREAD_COLOR);
}
