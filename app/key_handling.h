// What the live program does with a key code from its per-frame key wait.
#ifndef TARGET_TRACKER_APP_KEY_HANDLING_H_
#define TARGET_TRACKER_APP_KEY_HANDLING_H_

#include <optional>

#include "tracker/target_tracker.h"

constexpr int kKeyEscape = 27;
constexpr int kKeyBackspace = 8;
constexpr int kExitEscape = 10;

// Escape: the run ends with exit status 10. Backspace: clears the whole of tracker.status and
// nothing else. Any other code (including -1, no key): nothing. Returns the exit status when
// the run must end, nothing when it goes on.
std::optional<int> handleKey(int key, TargetTracker& tracker);

#endif  // TARGET_TRACKER_APP_KEY_HANDLING_H_
