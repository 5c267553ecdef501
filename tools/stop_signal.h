// The signals that end a run: a request to end it after the current frame.
#ifndef TARGET_TRACKER_TOOLS_STOP_SIGNAL_H_
#define TARGET_TRACKER_TOOLS_STOP_SIGNAL_H_

// Installs the handlers for SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2 and SIGALRM.
// The first of them is only noted, so that the run can finish its outputs; a second one
// removes the unfinished temporary files and ends the process at once, killed by that signal.
// A signal other than SIGINT and SIGTERM that the process was started with ignored (nohup)
// stays ignored.
void installStopHandlers();

// The signal that asked the run to stop, or 0.
int stopSignal();

// "SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT", "SIGUSR1", "SIGUSR2", "SIGALRM", or "a signal".
const char* stopSignalName(int signal);

// Blocks the stop signals in the calling thread, so that they reach the thread that acts on
// them.
void blockStopSignals();

#endif  // TARGET_TRACKER_TOOLS_STOP_SIGNAL_H_
