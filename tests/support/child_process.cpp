/*
 * Starts a program with its standard streams redirected and collects what it writes until it ends.
 * The constructor makes pipes or a pseudo terminal, forks and executes; pump() then moves output
 * into result_, and reap() records the exit status once in status_. The waiting methods alternate
 * the two, because a child whose output nobody reads blocks on a full pipe and never ends. A final
 * pump(0) follows the end, since the last bytes may still be buffered when the process is already
 * gone. runChild() and runCommand() wrap the whole sequence in one call.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

namespace test_support {

namespace {

// Upper bound of one wait in the polling loops, so the end of a child that writes nothing is
// noticed about 20 ms late at most.
constexpr int kPollMs = 20;

// Appends everything `fd` has now; false once it has ended (EOF, or EIO from a pseudo terminal).
bool readAvailable(int fd, std::string* sink) {
  // Needs a non-blocking descriptor: the loop stops on EAGAIN, and a blocking read would hang here
  // once the data runs out.
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      sink->append(buffer, n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 && errno == EAGAIN;
    }
  }
}

// Setting the descriptor to -1 makes a second call harmless and keeps a number the system has
// reused from being closed by mistake.
void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

ChildProcess::ChildProcess(const ChildOptions& options) {
  if (options.argv.empty()) return;
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  const bool collectOut = options.stdoutPath.empty();
  const bool collectErr = options.stderrPath.empty();
  if (options.inputPipe && pipe2(inPipe, O_CLOEXEC) != 0) return;
  if (collectOut && pipe2(outPipe, O_CLOEXEC) != 0) return;
  if (options.stderrIsTerminal) {
    if (openpty(&errPipe[0], &errPipe[1], nullptr, nullptr, nullptr) != 0) return;
  } else if (collectErr && pipe2(errPipe, O_CLOEXEC) != 0) {
    return;
  }
  // A child that exits early must not kill the test with SIGPIPE when it is written to.
  if (options.inputPipe) signal(SIGPIPE, SIG_IGN);

  // Everything the child needs is made before fork: between fork and exec a child of a threaded
  // process may only make async-signal-safe calls (no malloc, no setenv).
  std::vector<std::string> envStrings;
  // Inherited variables named in options.env are dropped here and those with a value are added
  // below, so an override never appears twice and an entry without a value is simply gone.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (options.env.count(entry.substr(0, entry.find('='))) == 0) envStrings.push_back(entry);
  }
  for (const auto& [name, value] : options.env) {
    if (value) envStrings.push_back(name + "=" + *value);
  }
  // The pointers refer into envStrings, which must be complete by now: a later push_back could
  // move the strings and leave envp dangling.
  std::vector<char*> envp;
  for (std::string& entry : envStrings) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (const std::string& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const char* dir = options.dir.empty() ? nullptr : options.dir.c_str();
  const char* stdoutPath = collectOut ? nullptr : options.stdoutPath.c_str();
  const char* stderrPath =
      collectErr || options.stderrIsTerminal ? nullptr : options.stderrPath.c_str();
  const std::vector<int>& keep = options.keepFds;
  const bool asUser = options.user.has_value();
  const uid_t user = options.user.value_or(0);
  const pid_t parent = getpid();

  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(126);  // the test ended before the line above
    // dup2 gives the standard descriptors no close-on-exec flag, so they survive execvpe while the
    // O_CLOEXEC originals do not.
    dup2(options.inputPipe ? inPipe[0] : open("/dev/null", O_RDONLY), STDIN_FILENO);
    dup2(collectOut ? outPipe[1] : open(stdoutPath, O_WRONLY | O_CREAT | O_TRUNC, 0644),
         STDOUT_FILENO);
    dup2(stderrPath ? open(stderrPath, O_WRONLY | O_CREAT | O_TRUNC, 0644) : errPipe[1],
         STDERR_FILENO);
    // Marks the descriptors instead of closing them, so that the loop below can take the mark off
    // those in keepFds; the order of the two matters.
    close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
    for (int fd : keep) fcntl(fd, F_SETFD, 0);
    // The default actions, whatever the test runner set for itself.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    // Groups first, user last: after setuid to an ordinary user the process may no longer change
    // its groups.
    if (asUser && (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0)) {
      _exit(126);
    }
    if (dir != nullptr && chdir(dir) != 0) _exit(126);
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }

  // The parent must let go of the child's ends: while it held the write end of stdout itself,
  // reading would never reach EOF.
  for (int fd : {inPipe[0], outPipe[1]}) {
    if (fd >= 0) close(fd);
  }
  if (options.stderrIsTerminal) {
    errSlave_ = errPipe[1];  // kept open, so that data written just before the end is not lost
  } else if (errPipe[1] >= 0) {
    close(errPipe[1]);
  }
  in_ = inPipe[1];
  out_ = outPipe[0];
  err_ = errPipe[0];
  // readAvailable() relies on O_NONBLOCK to return when the data is used up.
  for (int fd : {out_, err_}) {
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  if (pid_ < 0) pid_ = -1;
}

ChildProcess::~ChildProcess() {
  closeInput();
  // status_ is set once the child is reaped; from then on its pid may belong to another process
  // and must not be signalled.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    reap(true);
  }
  closeFd(out_);
  closeFd(err_);
  closeFd(errSlave_);
}

void ChildProcess::write(const std::string& bytes) {
  size_t done = 0;
  // A pipe may take only part of the bytes, so the rest is offered again; any error but EINTR,
  // such as EPIPE from a child that has gone, ends the loop and drops the remainder.
  while (in_ >= 0 && done < bytes.size()) {
    const ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

void ChildProcess::closeInput() {
  closeFd(in_);
}

void ChildProcess::pump(int ms) {
  int* fds[2] = {&out_, &err_};
  std::string* sinks[2] = {&result_.out, &result_.err};
  pollfd polled[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  // With both outputs closed this is a plain sleep, which keeps the callers' loops from spinning
  // until the child ends.
  if (out_ < 0 && err_ < 0) {
    if (ms > 0) poll(nullptr, 0, ms);
    return;
  }
  if (poll(polled, 2, ms) <= 0) return;
  for (int i = 0; i < 2; ++i) {
    // poll ignores a negative descriptor. A hang-up without data also sets revents, and the read
    // then finds the end and closes the descriptor.
    if (polled[i].fd < 0 || polled[i].revents == 0) continue;
    if (!readAvailable(*fds[i], sinks[i])) closeFd(*fds[i]);
  }
}

bool ChildProcess::reap(bool block) {
  if (status_) return true;
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  status_ = status;
  // Exit code 3 gives exitCode 3 and signal 0; a child killed by SIGKILL gives exitCode -1 and
  // signal 9.
  result_.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return true;
}

const std::string& ChildProcess::readLines(size_t lines, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // Counts line feeds, so an unfinished last line does not count as a line.
  while (static_cast<size_t>(std::count(result_.out.begin(), result_.out.end(), '\n')) < lines &&
         std::chrono::steady_clock::now() < end && !reap(false)) {
    pump(kPollMs);
  }
  pump(0);
  return result_.out;
}

const std::string& ChildProcess::output() {
  pump(0);
  return result_.out;
}

bool ChildProcess::running() {
  return pid_ > 0 && !reap(false);
}

void ChildProcess::sendSignal(int signal) {
  // running() reaps a child that has just ended, so the signal goes only to a pid that is still
  // reserved for this child.
  if (running()) kill(pid_, signal);
}

void ChildProcess::stop() {
  if (!running()) return;
  kill(pid_, SIGTERM);
  waitFor(std::chrono::seconds(5));
}

std::optional<ChildResult> ChildProcess::waitFor(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!reap(false) && std::chrono::steady_clock::now() < until) pump(kPollMs);
  if (!status_) {
    pump(0);
    return std::nullopt;
  }
  // What is still buffered once it has ended (a grandchild holding a pipe open ends nothing).
  pump(0);
  return result_;
}

ChildResult ChildProcess::wait() {
  if (pid_ <= 0) return {};
  while (!reap(false)) pump(kPollMs);
  pump(0);
  return result_;
}

ChildResult runChild(const ChildOptions& options) {
  ChildProcess child(options);
  return child.wait();
}

std::string runCommand(const std::vector<std::string>& argv,
                       const std::map<std::string, std::optional<std::string>>& env, int* code) {
  ChildOptions options;
  options.argv = argv;
  options.env = env;
  options.stderrPath = "/dev/null";
  // A child that could not be started yields the default result: exit code -1 and empty output.
  const ChildResult result = runChild(options);
  if (code) *code = result.exitCode;
  return result.out;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final line feed adds no empty line, but empty lines in between are kept: "a\n\nb\n" gives
  // "a", "" and "b".
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace test_support
