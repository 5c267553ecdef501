#include "run_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

// Collects both outputs until the child has ended, then what is still buffered. The parent
// keeps a pseudo terminal's other side open, so data written just before the end is not lost.
int collect(pid_t pid, int outFd, std::string* out, int errFd, std::string* err) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {out, err};
  int status = 0;
  for (;;) {
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid) break;
    if (poll(fds, 2, 50) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && fds[i].revents != 0 && !readSome(fds[i].fd, sinks[i])) {
        fds[i].fd = -1;  // ended; poll skips negative descriptors
      }
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0) continue;
    fcntl(fds[i].fd, F_SETFL, fcntl(fds[i].fd, F_GETFL) | O_NONBLOCK);
    char buffer[65536];
    for (;;) {
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, n);
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
  }
  return status;
}

}  // namespace

ToolResult runTool(const std::string& program, const ToolRun& run) {
  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  const bool collectOut = run.stdoutPath.empty();
  if (collectOut && pipe(outPipe) != 0) return {};
  if (run.stderrIsTerminal) {
    if (openpty(&errPipe[0], &errPipe[1], nullptr, nullptr, nullptr) != 0) return {};
  } else if (pipe(errPipe) != 0) {
    return {};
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

  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, STDIN_FILENO);
    if (collectOut) {
      dup2(outPipe[1], STDOUT_FILENO);
    } else {
      dup2(open(stdoutPath, O_WRONLY | O_CREAT | O_TRUNC, 0644), STDOUT_FILENO);
    }
    dup2(errPipe[1], STDERR_FILENO);
    closefrom(STDERR_FILENO + 1);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }

  if (collectOut) close(outPipe[1]);
  if (!run.stderrIsTerminal) close(errPipe[1]);
  ToolResult result;
  const int status =
      collect(pid, collectOut ? outPipe[0] : -1, &result.out, errPipe[0], &result.err);
  if (collectOut) close(outPipe[0]);
  close(errPipe[0]);
  if (run.stderrIsTerminal) close(errPipe[1]);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}
