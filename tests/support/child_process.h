// A program run by a test as a child process: what it is given, what it wrote, how it ended.
#ifndef TARGET_TRACKER_TESTS_SUPPORT_CHILD_PROCESS_H_
#define TARGET_TRACKER_TESTS_SUPPORT_CHILD_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct ChildOptions {
  // argv[0] is looked up in PATH unless it holds a '/'.
  std::vector<std::string> argv;
  std::string dir;  // the working folder; empty: the test's own
  // Environment changes: a value sets the variable, nothing removes it.
  std::map<std::string, std::optional<std::string>> env;
  bool inputPipe = false;  // standard input a pipe fed by write(); otherwise /dev/null
  std::string stdoutPath;  // standard output into this file instead of being collected
  // Standard error into this file ("/dev/null" drops it) instead of being collected, or on a
  // pseudo terminal.
  std::string stderrPath;
  bool stderrIsTerminal = false;
  // Run as this user (and a group of the same number), for a root parent; the child exits 126
  // when it cannot become that user or enter `dir`, and 127 when the program cannot be started.
  std::optional<uid_t> user;
  // Descriptors of the test that the child keeps (all others are closed in it).
  std::vector<int> keepFds;
};

struct ChildResult {
  int exitCode = -1;  // -1 when the child did not exit normally (a signal killed it)
  int signal = 0;     // the signal that killed it, if one did
  std::string out;    // standard output, unless redirected
  std::string err;    // standard error, unless redirected
};

// The child dies with the test process, so a test killed by its timeout leaves nothing behind;
// the destructor kills it if it still runs, and reaps it.
class ChildProcess {
 public:
  explicit ChildProcess(const ChildOptions& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Writes to the child's standard input; closeInput() ends it (the child reads EOF).
  void write(const std::string& bytes);
  void closeInput();

  // Reads until standard output holds `lines` line feeds, the child ends or `seconds` pass;
  // what came so far.
  const std::string& readLines(size_t lines, double seconds);
  // Standard output so far.
  const std::string& output();
  bool running();
  void sendSignal(int signal);
  // SIGTERM, then SIGKILL when the child has not ended within five seconds.
  void stop();

  // The result once the child has ended within `timeout`, nothing while it still runs.
  std::optional<ChildResult> waitFor(std::chrono::milliseconds timeout);
  // Waits for the end, whenever it comes.
  ChildResult wait();

 private:
  // Reads what the outputs have, waiting at most `ms` for something to come.
  void pump(int ms);
  bool reap(bool block);

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1, errSlave_ = -1;
  std::optional<int> status_;
  ChildResult result_;
};

// Runs a child to its end.
ChildResult runChild(const ChildOptions& options);

// Runs a short command, standard error dropped; its standard output, and its exit code in
// `code`.
std::string runCommand(const std::vector<std::string>& argv,
                       const std::map<std::string, std::optional<std::string>>& env,
                       int* code = nullptr);

// The lines of `text`, without their line feeds.
std::vector<std::string> linesOf(const std::string& text);

}  // namespace test_support

#endif  // TARGET_TRACKER_TESTS_SUPPORT_CHILD_PROCESS_H_
