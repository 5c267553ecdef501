// MotionWorkspace: what the motion stage keeps between cycles besides the tracker's open fields:
// buffers that are reused, and the gray image of the previous frame so that it is not converted
// again.
//
// A gray image is trusted only for the very buffer it was converted from, and only while nothing
// but the tracker's own field and the workspace holds that buffer: the workspace keeps a header
// on it, so it cannot be freed and its address reused, and a buffer that some other image shares
// (a copied tracker, a caller's header) could be written behind the tracker's back, so it is
// converted again. Replacing `frame` or `prevFrame` (assignment, a copy of another size) forgets
// the cache. Writing new pixels into those fields in place by other means than setFrame and
// advanceHistory (say, a copyTo of the same size) is not noticed: call forget() after that.
#ifndef TARGET_TRACKER_TRACKER_MOTION_WORKSPACE_H_
#define TARGET_TRACKER_TRACKER_MOTION_WORKSPACE_H_

#include <opencv2/core.hpp>

#include "tracker/bit_plane.h"

struct MotionWorkspace {
  MotionWorkspace() = default;
  // A copy starts empty: sharing buffers or trusting the other tracker's frames would be unsafe.
  MotionWorkspace(const MotionWorkspace&) {}
  MotionWorkspace& operator=(const MotionWorkspace&) {
    forget();
    return *this;
  }

  cv::Mat gray;            // gray image of the buffer that `graySource` is a header on
  cv::Mat graySource;      // empty when `gray` belongs to no frame
  cv::Mat prevGray;        // gray image of the buffer that `prevGraySource` is a header on
  cv::Mat prevGraySource;  // empty when `prevGray` belongs to no frame
  cv::Mat changed;         // 0/1 per pixel: the gray change is above the difference threshold
  BitPlane moving;         // the motion mask while it is cleaned, one bit per pixel

  // Whether `gray` / `prevGray` hold the gray image of exactly this image's pixels.
  bool hasGrayOf(const cv::Mat& image) const { return isSource(graySource, image); }
  bool hasPrevGrayOf(const cv::Mat& image) const { return isSource(prevGraySource, image); }

  // The pixels of `image` are about to be overwritten in place: forgets every gray image that
  // belongs to storage it shares.
  void pixelsWillChange(const cv::Mat& image);
  // `prevFrame` has just become a copy of `frame`: the frame's gray image, when there is one,
  // becomes the previous frame's.
  void frameBecamePrevious(const cv::Mat& frame, const cv::Mat& prevFrame);
  // Trusts no gray image any more.
  void forget();

  // Whether the two images' storage overlaps.
  static bool sharesStorage(const cv::Mat& a, const cv::Mat& b) {
    return a.data != nullptr && b.data != nullptr && a.datastart < b.dataend &&
           b.datastart < a.dataend;
  }

 private:
  // `image` is the buffer `source` names, held by nothing but the two of them.
  static bool isSource(const cv::Mat& source, const cv::Mat& image) {
    return source.data != nullptr && source.data == image.data && source.u == image.u &&
           image.u != nullptr && image.u->refcount == 2 && source.size() == image.size() &&
           source.type() == image.type() && source.step == image.step;
  }
};

#endif  // TARGET_TRACKER_TRACKER_MOTION_WORKSPACE_H_
