/*
 * Runs a program for event changes and watches each run on its own thread. notify() joins the
 * threads that have ended, checks the limit on runs and starts a thread in State::run(), which
 * spawns the program, copies its output to the log, enforces the timeout and reaps it. The hook
 * and its threads share one State, held by shared_ptr. finish(), which the destructor also calls,
 * joins the threads that are left.
 */
#include "tools/event_hook.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/csv_rows.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kPrefix[] = "target-tracker-replay: on-event: ";

}  // namespace

std::vector<std::string> hookEnvironment(const EventChange& change) {
  const bool end = change.kind == EventChange::kEnd;
  const EventRecord& e = change.event;
  return {
      std::string("TARGET_TRACKER_EVENT=") + (end ? "end" : "start"),
      "TARGET_TRACKER_EVENT_NAME=" + e.name,
      "TARGET_TRACKER_EVENT_FRAME=" + std::to_string(end ? e.endFrame : e.startFrame),
      "TARGET_TRACKER_EVENT_TIME_MS=" + formatMilliseconds(end ? e.endMs : e.startMs),
      "TARGET_TRACKER_EVENT_X=" + std::to_string(e.rect.x),
      "TARGET_TRACKER_EVENT_Y=" + std::to_string(e.rect.y),
      "TARGET_TRACKER_EVENT_WIDTH=" + std::to_string(e.rect.width),
      "TARGET_TRACKER_EVENT_HEIGHT=" + std::to_string(e.rect.height),
      "TARGET_TRACKER_EVENT_CLIP=" + e.clipPath,
      "TARGET_TRACKER_EVENT_PICTURE=" + e.picturePath,
  };
}

// The mutex guards only writes to the log. The list of runs is touched by the thread that calls
// notify() and finish(), while going and failed are atomic because the run threads change them
// too.
struct EventHook::State {
  std::string program;
  std::FILE* log;
  std::mutex mutex;
  struct Run {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Run> runs;
  std::atomic<int> going{0};
  std::atomic<int64_t> skipped{0}, failed{0};

  void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    std::fputs(line.c_str(), log);
    std::fflush(log);
  }

  // One run, from its start to its end, on a thread of its own.
  void run(const std::string& what, const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    // Inherited variables with this prefix are left out, so that a run sees only the values of its
    // own event, even when the tool was itself started by such a hook.
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "TARGET_TRACKER_EVENT", 20) != 0) env.push_back(*e);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<char*> envp;
    // envp points into the strings of env, so env must stay unchanged until posix_spawn returns.
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string programCopy = program;
    char* argv[] = {programCopy.data(), nullptr};

    int out[2];
    // Close-on-exec keeps these ends out of programs that other run threads spawn at the same
    // moment; the copies made as descriptors 1 and 2 do not carry the flag.
    if (pipe2(out, O_CLOEXEC) != 0) {
      report(what, std::string("cannot make a pipe: ") + std::strerror(errno));
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Ignored signals and the blocked mask would pass to the program through exec, so these are
    // reset to their defaults and nothing stays blocked. Otherwise a SIGTERM at the timeout could
    // have no effect.
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Group 0 makes the program the leader of a new group whose id is its pid, which is what lets
    // kill(-pid) reach its children as well.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, &attr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The tool's own copy of the write end must go, or read() would never see the end of the
    // output.
    close(out[1]);
    if (spawned != 0) {
      close(out[0]);
      report(what, std::string("cannot run it: ") + std::strerror(spawned));
      return;
    }

    const auto deadline = Clock::now() + std::chrono::seconds(kHookTimeoutSeconds);
    bool timedOut = false, killed = false;
    std::string partial;
    int lines = 0;
    int64_t dropped = 0;
    const auto pass = [&](std::string line) {
      // A run that prints 103 lines has 100 passed on and 3 counted as dropped.
      if (lines >= kHookOutputLines) {
        ++dropped;
        return;
      }
      ++lines;
      if (line.size() > kHookLineBytes) line.resize(kHookLineBytes);
      say(kPrefix + line + "\n");
    };
    auto killAt = Clock::time_point::max();
    while (true) {
      const auto now = Clock::now();
      if (!timedOut && now >= deadline) {
        timedOut = true;
        kill(-pid, SIGTERM);
        killAt = now + std::chrono::seconds(2);
      }
      if (timedOut && !killed && now >= killAt) {
        killed = true;
        kill(-pid, SIGKILL);
      }
      const auto until = timedOut ? (killed ? now + std::chrono::seconds(1) : killAt) : deadline;
      pollfd p{out[0], POLLIN, 0};
      // The cast cuts off part of a millisecond, so 1 is added: with 0.4 ms left, poll waits 1 ms
      // instead of spinning on 0.
      const int wait = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1);
      // A wait that ran out or was interrupted goes back to the time checks at the top of the
      // loop.
      if (poll(&p, 1, wait) <= 0) {
        // Killed, and a child of its own still holds the pipe: stop reading.
        if (killed) break;
        continue;
      }
      char block[4096];
      const ssize_t n = read(out[0], block, sizeof block);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (block[i] == '\n') {
          pass(partial);
          partial.clear();
        } else if (partial.size() <= kHookLineBytes) {
          // The buffer stops growing at 1001 bytes, so an endless line takes no more memory;
          // pass() then cuts it to 1000.
          partial += block[i];
        }
      }
    }
    close(out[0]);
    // Last output without a line feed still counts as a line.
    if (!partial.empty()) pass(partial);
    if (dropped > 0)
      say(kPrefix + std::string("(") + std::to_string(dropped) + " more lines dropped)\n");
    // The output may end before the program does.
    int status = 0;
    while (true) {
      // WNOHANG leaves room to check the same deadline and kill times as the loop above. Signals
      // are sent only while the program is not yet reaped, so its pid cannot have passed to
      // another process.
      const pid_t got = waitpid(pid, &status, WNOHANG);
      if (got == pid || (got < 0 && errno != EINTR)) break;
      const auto now = Clock::now();
      if (!timedOut && now >= deadline) {
        timedOut = true;
        kill(-pid, SIGTERM);
        killAt = now + std::chrono::seconds(2);
      } else if (timedOut && !killed && now >= killAt) {
        killed = true;
        kill(-pid, SIGKILL);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Tested before the wait status, so that a run ended by the timeout is reported as such, even
    // if it caught SIGTERM and exited with 0.
    if (timedOut) {
      report(what, "ended after " + std::to_string(kHookTimeoutSeconds) + " s");
    } else if (WIFSIGNALED(status)) {
      report(what, std::string("killed by signal ") + std::to_string(WTERMSIG(status)));
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      report(what, "exit status " + std::to_string(WEXITSTATUS(status)));
    }
  }

  void report(const std::string& what, const std::string& outcome) {
    ++failed;
    say(std::string("target-tracker-replay: --on-event '") + program + "' for " + what +
        " failed: " + outcome + "\n");
  }
};

// The program is taken as a path, since posix_spawn does not search PATH. A directory gives "not a
// program", because stat succeeds on it and leaves no error to quote.
bool EventHook::canRun(const std::string& program, std::string* error) {
  struct stat st;
  if (stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      access(program.c_str(), X_OK) != 0) {
    *error = "cannot run --on-event '" + program + "': " +
             (errno != 0 && !(stat(program.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
                  ? std::strerror(errno)
                  : "not a program");
    return false;
  }
  return true;
}

EventHook::EventHook(const std::string& program, std::FILE* log)
    : state_(std::make_shared<State>()) {
  state_->program = program;
  state_->log = log;
}

EventHook::~EventHook() {
  finish();
}

void EventHook::notify(const EventChange& change) {
  if (change.kind == EventChange::kNone) return;
  State& s = *state_;
  const std::string what =
      std::string(change.kind == EventChange::kStart ? "the start" : "the end") + " of " +
      change.event.name;
  // Threads of runs that have ended are joined here, so that they do not pile up.
  for (auto it = s.runs.begin(); it != s.runs.end();) {
    // The flag is the last thing a run thread sets, so this join hardly waits.
    if (*it->done) {
      it->thread.join();
      it = s.runs.erase(it);
    } else {
      ++it;
    }
  }
  // Only the calling thread raises going, and run threads can only lower it between this test and
  // the increment, so the limit holds without a lock.
  if (s.going >= kMaxHookRuns) {
    ++s.skipped;
    s.say("target-tracker-replay: --on-event skipped for " + what + ": " +
          std::to_string(kMaxHookRuns) + " runs still going (" + std::to_string(s.skipped.load()) +
          " skipped so far)\n");
    return;
  }
  ++s.going;
  const std::vector<std::string> env = hookEnvironment(change);
  std::shared_ptr<State> keep = state_;
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([keep, what, env, done] {
    keep->run(what, env);
    // The place is freed just before the flag is set; a thread caught between the two stays in the
    // list until a later notify() or finish() joins it.
    --keep->going;
    *done = true;
  });
  s.runs.push_back({std::move(thread), done});
}

// A second call finds the list empty and does nothing, so finishing early and then destroying the
// hook is fine.
void EventHook::finish() {
  for (State::Run& r : state_->runs) {
    if (r.thread.joinable()) r.thread.join();
  }
  state_->runs.clear();
}

int64_t EventHook::skipped() const {
  return state_->skipped;
}

int64_t EventHook::failed() const {
  return state_->failed;
}
