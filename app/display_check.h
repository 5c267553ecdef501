// Whether the windows can be shown at all: OpenCV's window library ends the process with an
// abort when it finds no display, so the program asks first and says what is missing.
#ifndef TARGET_TRACKER_APP_DISPLAY_CHECK_H_
#define TARGET_TRACKER_APP_DISPLAY_CHECK_H_

#include <optional>
#include <string>

// What stands in the way of opening a window, as one line without its line feed; nothing when a
// display is there. `xDisplay` and `waylandDisplay` are the values of DISPLAY and WAYLAND_DISPLAY
// (null when unset). OpenCV's windows are Qt's on X (Debian's OpenCV brings Qt's xcb plugin, not
// its Wayland one), so an X display is needed in any session: under Wayland, XWayland's DISPLAY.
// WAYLAND_DISPLAY only chooses the message. The X display is tried with a real connection, so a
// DISPLAY naming a server that is not running, one that refuses us or a screen that it does not
// have counts as missing.
std::optional<std::string> missingDisplay(const char* xDisplay, const char* waylandDisplay);

#endif  // TARGET_TRACKER_APP_DISPLAY_CHECK_H_
