// The replay tests' way of running a program: standard input from /dev/null, both outputs
// collected unless redirected.
#ifndef TARGET_TRACKER_TESTS_REPLAY_RUN_TOOL_H_
#define TARGET_TRACKER_TESTS_REPLAY_RUN_TOOL_H_

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

struct ToolRun {
  std::vector<std::string> args;  // after the program name
  // Environment changes: a value sets the variable, nothing removes it.
  std::map<std::string, std::optional<std::string>> env;
  std::string stdoutPath;         // standard output into this file instead of being collected
  bool stderrIsTerminal = false;  // standard error on a pseudo terminal instead of a pipe
  // Run as this user (and a group of the same number), for a root parent; the child exits
  // 126 when it cannot become that user, and 127 whenever the program cannot be started.
  std::optional<uid_t> user;
};

using ToolResult = test_support::ChildResult;

// What starts `program` (a path) as `run` says.
test_support::ChildOptions toolOptions(const std::string& program, const ToolRun& run);

// Runs `program` and waits for it to end.
inline ToolResult runTool(const std::string& program, const ToolRun& run) {
  return test_support::runChild(toolOptions(program, run));
}

// A program started the same way, that the test can watch and signal while it runs.
class ToolProcess : public test_support::ChildProcess {
 public:
  ToolProcess(const std::string& program, const ToolRun& run)
      : ChildProcess(toolOptions(program, run)) {}
};

using test_support::linesOf;

#endif  // TARGET_TRACKER_TESTS_REPLAY_RUN_TOOL_H_
