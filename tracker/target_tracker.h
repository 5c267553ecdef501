// TargetTracker: the one record that a run of the tracker keeps from frame to frame.
//
// A cycle is: setFrame(image); detectMotion(); trackByTemplate() only when STATUS_DETECTED is
// clear; advanceHistory(); target_tracker::runTrackingCycle (tracker/tracking_cycle.h) runs
// exactly that. Afterwards read status, matchLevel, getTargetRect() and templ.
// The stages talk to each other and to their caller only through the open fields below.
// Nothing here throws on its own; errors of OpenCV itself are not caught.
//
// Thread safety: a TargetTracker is not synchronised. Calls on one tracker, and reads of its
// fields while a call runs, must not overlap; the caller serialises them. Distinct trackers may
// run on distinct threads at once: they share only the process-wide state below, which locks or
// counts atomically for itself. Each call may run its work on OpenCV's thread pool
// (cv::setNumThreads; 0 or 1 keeps it on the calling thread) and returns when that work is done.
//
// Process-wide, made on first use and kept until the process ends: the template stage's FFTW
// plans (single precision, 320x240), made at the first search that gets as far as them; the
// registry that numbers OpenCV's pool threads for the motion stage's bands; the counts of how
// the template searches were decided; up to 8 spare buffers of the template stage's reduced
// frames (2 MB each), kept for the next frames when prepared frames are dropped. FFTW's planner is
// not thread-safe: before making its plans the library calls fftwf_make_planner_thread_safe()
// (libfftw3f_threads), after which every fftwf_ planner call in the process takes FFTW's own lock.
// A host that makes fftwf_ plans on threads that may run before the library's first template search
// calls that function itself before starting them, as FFTW asks of any program that plans on
// several threads; the double-precision fftw_ planner is a separate library and is not shared. A
// host must not call fftwf_cleanup() while any tracker may still search: that undoes the library's
// plans.
//
// The installed headers are this one, tracker/tracking_cycle.h, tracker/frame_preparer.h,
// tracker/motion_cache.h and tracker/version.h; everything else of the library lies in namespace
// target_tracker, and what is under tracker/internal/ is neither installed nor part of the
// interface.
#ifndef TARGET_TRACKER_TRACKER_TARGET_TRACKER_H_
#define TARGET_TRACKER_TRACKER_TARGET_TRACKER_H_

#include <cstdint>
#include <opencv2/core.hpp>

#include "tracker/motion_cache.h"

struct TargetTracker {
  // Bits of `status`: what the stages found in the current frame.
  static constexpr int32_t STATUS_DETECTED = 1;  // the motion stage accepted a candidate
  static constexpr int32_t STATUS_MATCHED = 2;   // the template stage found the target
  // Bits of `stages`: which stages do their work.
  static constexpr int32_t STAGE_MOTION = 1;
  static constexpr int32_t STAGE_MATCH = 2;

  int32_t status = 0;
  int32_t stages = STAGE_MOTION;
  cv::Mat frame;        // private deep copy of the current frame, 8UC3 BGR
  cv::Mat prevFrame;    // private deep copy of the previous frame; empty until the first cycle ends
  cv::Mat motionMask;   // cleaned mask of moving pixels, 0 or 255, frame-sized
  cv::Mat density;      // 5x5 count of moving pixels, 0..25, frame-sized
  cv::Mat templ;        // picture of the target, 8UC3
  cv::Size templSize;   // size of targetRect when the motion stage took the template
  cv::Rect targetRect;  // current target, full-frame pixels; zero-size when no stage holds it
  int32_t matchLevel = 0;  // 1000 x score of the last accepted search, 999 after a rejection
  cv::Rect lastRect;       // the last rectangle the motion stage accepted
  // The motion stage's cache, not one of the record's fields: see tracker/motion_cache.h for
  // the one rule a caller must keep (motionWorkspace.forget() after in-place pixel writes).
  target_tracker::MotionCache motionWorkspace;

  // `stages` defaults to the motion stage alone; pass STAGE_MOTION | STAGE_MATCH for both.
  explicit TargetTracker(int32_t enabledStages = STAGE_MOTION);
  ~TargetTracker();

  // Deep-copies `image` into `frame`, reusing frame's storage when size and type match.
  void setFrame(cv::Mat image);
  // Deep-copies `frame` into `prevFrame`; does nothing while `frame` is empty.
  void advanceHistory();
  // A copy of `targetRect`.
  cv::Rect getTargetRect() const;

  // Motion stage: needs STAGE_MOTION and a `prevFrame` of frame's size and type, else changes
  // nothing. Writes motionMask and density; on acceptance sets STATUS_DETECTED, clears
  // STATUS_MATCHED and writes targetRect, lastRect, templ, templSize; on rejection clears
  // STATUS_DETECTED and sets targetRect to a zero-size rectangle at lastRect's corner.
  void detectMotion();
  // Writes into `density` the number of pixels above 10 in each 5x5 window of `mask` (8UC1),
  // mirroring at the borders. `mask` itself is not modified.
  void computeDensity(cv::Mat mask);
  // Template stage: needs STAGE_MATCH and a `templ`, else changes nothing. Searches a 320x240
  // reduction of `frame` for the halved template; sets or clears STATUS_MATCHED, writes
  // matchLevel, and on a match writes targetRect and may refresh templ.
  void trackByTemplate();
};

#endif  // TARGET_TRACKER_TRACKER_TARGET_TRACKER_H_
