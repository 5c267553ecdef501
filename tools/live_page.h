// The page that the live view serves at "/".
#ifndef TARGET_TRACKER_TOOLS_LIVE_PAGE_H_
#define TARGET_TRACKER_TOOLS_LIVE_PAGE_H_

#include <string>

// One HTML document with its style and script inline, reaching nothing outside the server: the
// picture of /stream.mjpg, the status from /events and /status.json (status, rectangle, match
// level, frames per second, counts per status, a timeline of the last minutes) and the recent
// events with their pictures and clips. The elements a test reads: #status ("no target",
// "motion", "template"), #frame, #events (one li per event, with a link to the clip).
const std::string& livePage();

#endif  // TARGET_TRACKER_TOOLS_LIVE_PAGE_H_
