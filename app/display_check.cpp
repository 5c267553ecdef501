#include "app/display_check.h"

#include <xcb/xcb.h>

namespace {

bool isSet(const char* value) {
  return value != nullptr && value[0] != '\0';
}

// Connects and disconnects at once: the same parsing of the name, the same sockets and the same
// authorisation as the window library's own connection. The screen that the name asks for must
// exist too, as the window library gives up on one that does not.
bool xDisplayAnswers(const char* name) {
  int screen = 0;
  xcb_connection_t* connection = xcb_connect(name, &screen);
  const bool ok = xcb_connection_has_error(connection) == 0 &&
                  screen < xcb_setup_roots_length(xcb_get_setup(connection));
  xcb_disconnect(connection);
  return ok;
}

}  // namespace

std::optional<std::string> missingDisplay(const char* xDisplay, const char* waylandDisplay) {
  if (!isSet(xDisplay)) {
    if (isSet(waylandDisplay)) {
      return "WAYLAND_DISPLAY is set, but the windows need an X display and DISPLAY is not set "
             "(in a Wayland session, XWayland's)";
    }
    return "no display to show the windows on: neither DISPLAY nor WAYLAND_DISPLAY is set";
  }
  if (!xDisplayAnswers(xDisplay)) {
    return std::string("cannot open the X display \"") + xDisplay + "\" (DISPLAY)";
  }
  return std::nullopt;
}
