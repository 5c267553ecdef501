#include "run_tool.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Appends what `fd` has now; false once it has ended (EOF, or EIO from a pseudo terminal).
bool readSome(int fd, std::string* sink) {
  char buffer[65536];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  if (n > 0) {
    sink->append(buffer, n);
    return true;
  }
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

void drain(int fd, std::string* sink) {
  if (fd < 0) return;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      sink->append(buffer, n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
}

}  // namespace

ToolProcess::ToolProcess(const std::string& program, const ToolRun& run) {
  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  const bool collectOut = run.stdoutPath.empty();
  if (collectOut && pipe(outPipe) != 0) return;
  if (run.stderrIsTerminal) {
    if (openpty(&errPipe[0], &errPipe[1], nullptr, nullptr, nullptr) != 0) return;
  } else if (pipe(errPipe) != 0) {
    return;
  }

  // Everything the child needs is made before fork: between fork and exec a child of a
  // threaded process may only make async-signal-safe calls (no malloc, no setenv).
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (run.env.count(entry.substr(0, entry.find('='))) == 0) envStrings.push_back(entry);
  }
  for (const auto& [name, value] : run.env) {
    if (value) envStrings.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  for (std::string& entry : envStrings) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& arg : run.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const char* stdoutPath = collectOut ? nullptr : run.stdoutPath.c_str();
  const bool asUser = run.user.has_value();
  const uid_t user = run.user.value_or(0);

  pid_ = fork();
  if (pid_ == 0) {
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, STDIN_FILENO);
    if (collectOut) {
      dup2(outPipe[1], STDOUT_FILENO);
    } else {
      dup2(open(stdoutPath, O_WRONLY | O_CREAT | O_TRUNC, 0644), STDOUT_FILENO);
    }
    dup2(errPipe[1], STDERR_FILENO);
    closefrom(STDERR_FILENO + 1);
    // The default actions, whatever the test runner set for itself.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    if (asUser && (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0)) {
      _exit(126);
    }
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }

  if (collectOut) close(outPipe[1]);
  if (run.stderrIsTerminal) {
    errSlave_ = errPipe[1];  // kept open, so that data written just before the end is not lost
  } else {
    close(errPipe[1]);
  }
  outFd_ = collectOut ? outPipe[0] : -1;
  errFd_ = errPipe[0];
}

ToolProcess::~ToolProcess() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
  for (int fd : {outFd_, errFd_, errSlave_}) {
    if (fd >= 0) close(fd);
  }
}

bool ToolProcess::running() {
  if (reaped_) return false;
  if (waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

void ToolProcess::sendSignal(int signal) {
  if (!reaped_) kill(pid_, signal);
}

const std::string& ToolProcess::readLines(size_t lines, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  std::string* sinks[2] = {&result_.out, &result_.err};
  while (static_cast<size_t>(std::count(result_.out.begin(), result_.out.end(), '\n')) < lines &&
         std::chrono::steady_clock::now() < end && fds[0].fd >= 0) {
    if (poll(fds, 2, 50) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && fds[i].revents != 0 && !readSome(fds[i].fd, sinks[i])) fds[i].fd = -1;
    }
  }
  return result_.out;
}

// Collects both outputs until the child has ended, then what is still buffered.
ToolResult ToolProcess::wait() {
  if (pid_ <= 0) return {};
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  std::string* sinks[2] = {&result_.out, &result_.err};
  while (!reaped_) {
    if (waitpid(pid_, &status_, WNOHANG) == pid_) {
      reaped_ = true;
      break;
    }
    if (poll(fds, 2, 50) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && fds[i].revents != 0 && !readSome(fds[i].fd, sinks[i])) fds[i].fd = -1;
    }
  }
  drain(outFd_, &result_.out);
  drain(errFd_, &result_.err);
  result_.exitCode = WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  result_.signal = WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
  return result_;
}

ToolResult runTool(const std::string& program, const ToolRun& run) {
  ToolProcess process(program, run);
  return process.wait();
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}
