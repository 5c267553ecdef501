/*
 * Runs child programs for tests by fork and exec, with pipes on their standard input and output.
 * The constructor starts the child; waitFor() then polls it, collecting output on the way, and
 * stores the ending in ending_. Once that is set the pid has been reaped, so stop() and the
 * destructor test it before they send a signal. runCommand() instead blocks until the command has
 * closed its output and ended.
 */
#include "process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

Ending endingOf(int status) {
  Ending e;
  if (WIFEXITED(status)) {
    e.exited = true;
    e.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    e.signal = WTERMSIG(status);
  }
  return e;
}

// In the child after fork: only async-signal-safe calls, then exec.
[[noreturn]] void execChild(const std::vector<std::string>& argv, const std::string& dir,
                            const std::map<std::string, std::string>& env) {
  // A test killed by its timeout must not leave its display server or program running.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Exit code 126 means that the directory could not be entered, 127 below that exec failed; the
  // parent sees either as an ordinary exit.
  if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
  for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::string& dir,
                 const std::map<std::string, std::string>& env, const std::string& stderrPath) {
  int inPipe[2], outPipe[2];
  // Close-on-exec keeps the parent's pipe ends out of the program: a child holding the write end
  // of its own input would never read EOF. The dup2 copies on 0, 1 and 2 do not carry the flag.
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  const int err = open(stderrPath.empty() ? "/dev/null" : stderrPath.c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    if (err >= 0) dup2(err, 2);
    execChild(argv, dir, env);
  }
  close(inPipe[0]);
  close(outPipe[1]);
  if (err >= 0) close(err);
  in_ = inPipe[1];
  out_ = outPipe[0];
  // Lets drainOutput() return on an empty pipe instead of blocking while the child runs.
  fcntl(out_, F_SETFL, O_NONBLOCK);
  // A child that exits early must not kill the test with SIGPIPE when we write to it.
  signal(SIGPIPE, SIG_IGN);
  if (pid_ < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
}

Process::~Process() {
  closeInput();
  if (pid_ > 0 && !ending_) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (out_ >= 0) close(out_);
}

void Process::stop() {
  if (pid_ <= 0 || ending_) return;
  kill(pid_, SIGTERM);
  waitFor(std::chrono::seconds(5));
}

void Process::write(const std::string& bytes) {
  if (in_ < 0) return;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

void Process::closeInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void Process::drainOutput() {
  if (out_ < 0) return;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(out_, buffer, sizeof buffer);
    if (n <= 0) break;
    output_.append(buffer, static_cast<size_t>(n));
  }
}

std::optional<Ending> Process::waitFor(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!ending_ && pid_ > 0) {
    // Emptying the pipe on each round keeps a child with much output from blocking on a full pipe
    // and never ending.
    drainOutput();
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      ending_ = endingOf(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Picks up what the child wrote between the last drain and its end.
  drainOutput();
  return ending_;
}

// A zero timeout makes a single check; if the child has ended, this call also reaps it and records
// the ending.
bool Process::running() {
  return pid_ > 0 && !waitFor(std::chrono::milliseconds(0));
}

const std::string& Process::output() {
  drainOutput();
  return output_;
}

std::string runCommand(const std::vector<std::string>& argv,
                       const std::map<std::string, std::string>& env, int* code) {
  int outPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) return "";
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], 1);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 2);
    execChild(argv, "", env);
  }
  // While the parent held a write end, the read loop below would never see end of file.
  close(outPipe[1]);
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = read(outPipe[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
  close(outPipe[0]);
  // Waiting before the output is read to its end could deadlock on a full pipe.
  int status = 0;
  waitpid(pid, &status, 0);
  if (code) *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}
