// SIGINT and SIGTERM as a request to end the run after the current frame.
#ifndef TARGET_TRACKER_TOOLS_STOP_SIGNAL_H_
#define TARGET_TRACKER_TOOLS_STOP_SIGNAL_H_

// Installs the handlers. The first SIGINT or SIGTERM is only noted, so that the run can
// finish its outputs; a second one removes the unfinished temporary files and ends the
// process at once, killed by that signal.
void installStopHandlers();

// The signal that asked the run to stop, or 0.
int stopSignal();

// "SIGINT", "SIGTERM", or "signal N".
const char* stopSignalName(int signal);

#endif  // TARGET_TRACKER_TOOLS_STOP_SIGNAL_H_
