// The two keys of the live program; the whole key code is compared, nothing masked off.
#include "app/key_handling.h"

std::optional<int> handleKey(int key, TargetTracker& tracker) {
  if (key == kKeyEscape) return kExitEscape;
  if (key == kKeyBackspace) tracker.status = 0;
  return std::nullopt;
}
