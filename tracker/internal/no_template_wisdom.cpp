// No wisdom: the template search's plans are estimated. Linked into the program that makes the
// wisdom, and into the library when the build cannot run that program (cross-compiling).
#include "tracker/internal/template_transforms.h"

namespace target_tracker {

const char kTemplateSearchWisdom[] = "";

}  // namespace target_tracker
