// Runs a program as a child process and collects what it wrote and how it ended.
#ifndef TARGET_TRACKER_TESTS_REPLAY_RUN_TOOL_H_
#define TARGET_TRACKER_TESTS_REPLAY_RUN_TOOL_H_

#include <sys/types.h>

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
  // Run as this user (and a group of the same number), for a root parent; the child exits
  // 126 when it cannot become that user, and 127 whenever the program cannot be started.
  std::optional<uid_t> user;
};

struct ToolResult {
  int exitCode = -1;  // -1 when the child did not exit normally (a signal killed it)
  int signal = 0;     // the signal that killed it, if one did
  std::string out;    // standard output, unless redirected
  std::string err;    // standard error
};

// Runs `program` with standard input from /dev/null and waits for it to end.
ToolResult runTool(const std::string& program, const ToolRun& run);

// A program started the same way, that the test can watch and signal while it runs. The
// destructor kills it if it still runs.
class ToolProcess {
 public:
  ToolProcess(const std::string& program, const ToolRun& run);
  ~ToolProcess();
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Reads standard output until it holds `lines` line feeds, the program ends or `seconds`
  // pass; what came so far. Only when standard output is collected.
  const std::string& readLines(size_t lines, double seconds);
  // Whether the program still runs.
  bool running();
  void sendSignal(int signal);
  // Waits for the end and collects the rest of both outputs.
  ToolResult wait();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  int outFd_ = -1, errFd_ = -1, errSlave_ = -1;
  ToolResult result_;
};

// The lines of `text`, without their line feeds.
std::vector<std::string> linesOf(const std::string& text);

#endif  // TARGET_TRACKER_TESTS_REPLAY_RUN_TOOL_H_
