// The options of target-tracker-replay, one entry each. The parser (replay_options.cpp), the
// usage text and the man page's OPTIONS section (replay_man_page.cpp) are all made from it.
#ifndef TARGET_TRACKER_TOOLS_REPLAY_OPTION_TABLE_H_
#define TARGET_TRACKER_TOOLS_REPLAY_OPTION_TABLE_H_

#include <string>
#include <vector>

#include "tools/replay_options.h"

// What an option stands for on the command line.
enum class ReplayOptionRole {
  kRun,      // a setting of the run
  kSource,   // names the source in place of VIDEO
  kHelp,     // asks for the usage instead of a run
  kVersion,  // asks for the version line instead of a run
};

// One row of --help: the option shown with `value` (null: the option's valueName) and the
// text beside it, lines separated by '\n'.
struct ReplayHelpRow {
  const char* value;
  const char* text;
};

struct ReplayOption {
  const char* name;       // as typed: "--csv"
  const char* valueName;  // as the usage shows it ("FILE|-"); null for a flag, which takes none
  ReplayOptionRole role;
  const char* needs;  // the option without which this one is refused, or null
  // Checks `value` (empty for a flag) and stores it into `options`. Returns "" when it is
  // good, otherwise the one line that says what is wrong. Null for --help and --version,
  // which the parser answers before reading anything.
  std::string (*read)(const std::string& value, ReplayOptions* options);
  std::vector<ReplayHelpRow> help;  // its rows in --help
  const char* manPage;              // roff: the paragraph under the option's .TP line
};

// Every option, in the order in which --help and the man page list them. Made on the first
// call, then only read: any thread may use it.
const std::vector<ReplayOption>& replayOptionTable();

// The entry of `name` ("--csv", without a value), or null when there is none.
const ReplayOption* findReplayOption(const std::string& name);

#endif  // TARGET_TRACKER_TOOLS_REPLAY_OPTION_TABLE_H_
