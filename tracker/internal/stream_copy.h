// Frame history and both stages. Copying an image that will not be read again soon.
#ifndef TARGET_TRACKER_TRACKER_INTERNAL_STREAM_COPY_H_
#define TARGET_TRACKER_TRACKER_INTERNAL_STREAM_COPY_H_

#include <opencv2/core.hpp>

namespace target_tracker {

// Copies the rows of `src` into `dst`, which must already have src's size and type and must not
// share its storage, writing past the caches: a frame-sized copy does not evict what is being
// worked on, and memory is not read just to be overwritten. 2-D images only.
void streamCopy(const cv::Mat& src, cv::Mat& dst);
// The same, in bands of rows on OpenCV's threads (one band on a single thread or a small image).
void streamCopyInBands(const cv::Mat& src, cv::Mat& dst);
// Makes this thread's streamed stores seen by other threads and by what follows; each thread
// that wrote past the caches calls it before its work counts as done.
void storeFence();

}  // namespace target_tracker

#endif  // TARGET_TRACKER_TRACKER_INTERNAL_STREAM_COPY_H_
