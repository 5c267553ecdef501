// Runs a program as a child process and collects what it wrote and how it ended.
#ifndef TARGET_TRACKER_TESTS_REPLAY_RUN_TOOL_H_
#define TARGET_TRACKER_TESTS_REPLAY_RUN_TOOL_H_

#include <map>
#include <optional>
#include <string>
#include <vector>

struct ToolRun {
  std::vector<std::string> args;  // after the program name
  // Environment changes: a value sets the variable, nothing removes it.
  std::map<std::string, std::optional<std::string>> env;
  std::string stdoutPath;         // standard output into this file instead of being collected
  bool stderrIsTerminal = false;  // standard error on a pseudo terminal instead of a pipe
};

struct ToolResult {
  int exitCode = -1;  // -1 when the child did not exit normally (a signal killed it)
  std::string out;    // standard output, unless redirected
  std::string err;    // standard error
};

// Runs `program` with standard input from /dev/null and waits for it to end.
ToolResult runTool(const std::string& program, const ToolRun& run);

// The lines of `text`, without their line feeds.
std::vector<std::string> linesOf(const std::string& text);

#endif  // TARGET_TRACKER_TESTS_REPLAY_RUN_TOOL_H_
