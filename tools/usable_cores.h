// The number of cores the replay tool's own threads (scalers, encoders) are sized by.
#ifndef TARGET_TRACKER_TOOLS_USABLE_CORES_H_
#define TARGET_TRACKER_TOOLS_USABLE_CORES_H_

// The cores this process may run on (its CPU affinity: a Slurm job's or a container's share),
// not the machine's; std::thread::hardware_concurrency() where the affinity cannot be read, so
// 0 when neither is known. Safe to call from any thread.
int usableCores();

#endif  // TARGET_TRACKER_TOOLS_USABLE_CORES_H_
