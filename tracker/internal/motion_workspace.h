// Motion stage (and the template stage's buffers). MotionWorkspace: the contents of MotionCache
// (tracker/motion_cache.h, where the contract that callers see is stated): reused buffers and the
// gray images of the tracker's two frames.
//
// How the trust rule is kept: the workspace holds a header on each buffer it has a gray image of,
// so that buffer cannot be freed and its address reused, and trusts it only while that header
// and the tracker's field are its only holders (a buffer some other image shares could be written
// behind the tracker's back, so it is converted again).
#ifndef TARGET_TRACKER_TRACKER_INTERNAL_MOTION_WORKSPACE_H_
#define TARGET_TRACKER_TRACKER_INTERNAL_MOTION_WORKSPACE_H_

#include <cstdint>
#include <opencv2/core.hpp>

#include "tracker/internal/bit_plane.h"
#include "tracker/internal/closing_bands.h"
#include "tracker/internal/outline_search.h"
#include "tracker/internal/template_frame.h"
#include "tracker/internal/template_search.h"

namespace target_tracker {

struct MotionWorkspace {
  cv::Mat gray;                  // gray image of the buffer that `graySource` is a header on
  cv::Mat graySource;            // empty when `gray` belongs to no frame
  cv::Mat prevGray;              // gray image of the buffer that `prevGraySource` is a header on
  cv::Mat prevGraySource;        // empty when `prevGray` belongs to no frame
  BitPlane moving;               // the motion mask while it is cleaned, one bit per pixel
  ClosingStorage movingStorage;  // storage for cleaning it on several threads
  RowSummary movingRows;         // the cleaned mask's rows, summed up for finding its parts
  // The template stage's buffers and the spectrum of the last template it searched for; it
  // checks the template's pixels itself, so the trust rule above does not concern it.
  TemplateSearch templateSearch;
  TemplateFrame templateFrame;  // the frame's side of the search, when no caller prepared it
  // After a cycle of a prepared frame (tracker/frame_preparer.h): a header on prevFrame's
  // buffer, and which frame of which preparer it holds. The next prepared frame of that
  // preparer carries a mask made against exactly those pixels, usable while the trust rule
  // holds for this header as for the gray images'.
  cv::Mat preparedPrevSource;
  uint64_t preparedBy = 0, preparedSerial = 0;

  // The trust rule: whether `gray` / `prevGray` hold the gray image of exactly this frame's
  // pixels, and are of its size, so that the motion stage may read them instead of converting.
  bool trustsGrayOf(const cv::Mat& frame) const {
    return isSource(graySource, frame) && isGrayOf(gray, frame);
  }
  bool trustsPrevGrayOf(const cv::Mat& prevFrame) const {
    return isSource(prevGraySource, prevFrame) && isGrayOf(prevGray, prevFrame);
  }

  // Whether `image` may be copied into `frame` with its gray image made on the way into `gray`
  // (copyWithGray): a 2-D 8UC3 image with pixels, sharing storage with neither.
  bool canCopyWithGray(const cv::Mat& image, const cv::Mat& frame) const {
    return image.dims == 2 && image.type() == CV_8UC3 && !image.empty() &&
           !sharesStorage(image, frame) && !sharesStorage(image, gray);
  }
  // The cycle's fast road: whether `image` may be written into `prevFrame` as well as into
  // `frame` before the motion stage runs, the stage comparing with the kept gray image of the
  // previous frame. Only when that gray image is trusted (so prevFrame's pixels are never read;
  // nothing else in the cycle reads them), both frames have the image's size and type, and the
  // image shares storage with none of the buffers written. Trusting the kept gray image means
  // prevFrame's buffer has no other holder, so frame cannot share it; and the gray images are
  // 8UC1, so neither frame can be one of them.
  bool canFillHistoryFirst(const cv::Mat& image, const cv::Mat& frame,
                           const cv::Mat& prevFrame) const {
    return canCopyWithGray(image, frame) && frame.size() == image.size() &&
           frame.type() == image.type() && prevFrame.size() == image.size() &&
           prevFrame.type() == image.type() && trustsPrevGrayOf(prevFrame) &&
           !sharesStorage(image, prevFrame) && !sharesStorage(image, prevGray);
  }

  // The pixels of `image` are about to be overwritten in place: forgets every gray image that
  // belongs to storage it shares.
  void pixelsWillChange(const cv::Mat& image);
  // `prevFrame` has just become a copy of `frame`: the frame's gray image, when there is one,
  // becomes the previous frame's.
  void frameBecamePrevious(const cv::Mat& frame, const cv::Mat& prevFrame);
  // Trusts no gray image any more.
  void forget();

  // Whether prevFrame holds, untouched, frame `serial` of preparer `preparer`.
  bool holdsPreparedFrame(const cv::Mat& prevFrame, uint64_t preparer, uint64_t serial) const {
    return isSource(preparedPrevSource, prevFrame) && preparedBy == preparer &&
           preparedSerial == serial;
  }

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
  static bool isGrayOf(const cv::Mat& grayImage, const cv::Mat& image) {
    return grayImage.size() == image.size() && grayImage.type() == CV_8UC1;
  }
};

}  // namespace target_tracker

#endif  // TARGET_TRACKER_TRACKER_INTERNAL_MOTION_WORKSPACE_H_
