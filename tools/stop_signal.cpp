#include "tools/stop_signal.h"

#include <signal.h>

#include <cstring>

#include "tools/pending_file.h"

namespace {

volatile sig_atomic_t requested = 0;

// Each of them would otherwise kill the process with its temporary files left behind; a
// closed terminal or a dropped ssh session sends SIGHUP.
// SIGINT and SIGTERM are always taken; the others keep an inherited "ignore", as nohup sets for
// SIGHUP.
const struct {
  int number;
  const char* name;
} kStopSignals[] = {
    {SIGINT, "SIGINT"},   {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"},   {SIGQUIT, "SIGQUIT"},
    {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"}, {SIGALRM, "SIGALRM"},
};

void onStop(int signal) {
  if (requested == 0) {
    requested = signal;
    return;
  }
  removeUnfinishedFiles();
  // Ends as the signal's default action would, so the parent sees which signal it was.
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  sigaction(signal, &action, nullptr);
  sigset_t self;
  sigemptyset(&self);
  sigaddset(&self, signal);
  sigprocmask(SIG_UNBLOCK, &self, nullptr);
  raise(signal);
}

void fillStopSet(sigset_t* set) {
  sigemptyset(set);
  for (const auto& s : kStopSignals) sigaddset(set, s.number);
}

}  // namespace

void installStopHandlers() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = onStop;
  fillStopSet(&action.sa_mask);
  // Reads and writes go on after the first signal: the run ends at the next frame boundary.
  action.sa_flags = SA_RESTART;
  for (const auto& s : kStopSignals) {
    struct sigaction old;
    if (s.number != SIGINT && s.number != SIGTERM && sigaction(s.number, nullptr, &old) == 0 &&
        old.sa_handler == SIG_IGN) {
      continue;
    }
    sigaction(s.number, &action, nullptr);
  }
}

int stopSignal() {
  return requested;
}

const char* stopSignalName(int signal) {
  for (const auto& s : kStopSignals) {
    if (s.number == signal) return s.name;
  }
  return "a signal";
}

void blockStopSignals() {
  sigset_t set;
  fillStopSet(&set);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}
