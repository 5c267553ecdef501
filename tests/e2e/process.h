// A child process of a test: its standard input as a pipe, its standard output collected.
#ifndef TARGET_TRACKER_TESTS_E2E_PROCESS_H_
#define TARGET_TRACKER_TESTS_E2E_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

// How a process ended: its exit code, or the signal that killed it.
struct Ending {
  bool exited = false;
  int code = -1;   // exit status when exited
  int signal = 0;  // terminating signal otherwise
};

class Process {
 public:
  // Starts argv[0] (looked up in PATH) in `dir` with `env` added to this process's environment.
  // Standard error goes to `stderrPath` (or /dev/null when empty). Aborts the test on failure.
  Process(const std::vector<std::string>& argv, const std::string& dir,
          const std::map<std::string, std::string>& env, const std::string& stderrPath = "");
  // Kills the process if it still runs, and reaps it.
  ~Process();
  // Asks the process to end (SIGTERM), then kills it if it has not ended within a few seconds.
  void stop();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Writes to the child's standard input; then closeInput() ends it (the child reads EOF).
  void write(const std::string& bytes);
  void closeInput();

  // The ending once the child has ended within `timeout`, nothing while it still runs.
  std::optional<Ending> waitFor(std::chrono::milliseconds timeout);
  bool running();
  // Everything the child wrote to standard output so far.
  const std::string& output();

 private:
  void drainOutput();

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string output_;
  std::optional<Ending> ending_;
};

// Runs a short command to its end and returns its standard output; `code` gets its exit code.
std::string runCommand(const std::vector<std::string>& argv,
                       const std::map<std::string, std::string>& env, int* code = nullptr);

#endif  // TARGET_TRACKER_TESTS_E2E_PROCESS_H_
