// Template stage. TemplateFrame: what a template search takes from the frame alone, made once
// per frame and, if the caller likes, on another thread ahead of the search.
//
// That is the frame reduced to 320x240 (the bytes of cv::resize(INTER_LINEAR)) and, when the
// reduction is 8UC3, its three channels' spectra and every pixel's energy (its squared
// channels summed). All that depends on the template (its spectrum, the correlation, the
// scores) stays with TemplateSearch (template_search.h), so a search gives the same decision
// whether its frame side was prepared ahead, on whichever thread, or just before it.
//
// Thread safety: prepare() writes the object; nothing else may use it meanwhile. Between two
// prepare() calls it is only read, and may be read by several threads at once (a search on each).
// A caller that prepares on one thread and searches on another hands the object over through
// something that orders memory (a mutex, a queue that takes one). The buffers kept for the process
// are taken and given back under a lock of their own.
#ifndef TARGET_TRACKER_TRACKER_INTERNAL_TEMPLATE_FRAME_H_
#define TARGET_TRACKER_TRACKER_INTERNAL_TEMPLATE_FRAME_H_

#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>

#include "tracker/internal/frame_reduction.h"
#include "tracker/internal/template_transforms.h"

namespace target_tracker {

// Its buffers (about 2 MB) are kept from frame to frame; a destroyed object's are kept for the
// next object prepared, a few for the whole process, so that frame sides made and dropped frame
// after frame do not fault in new pages. A moved-from object is prepared again before it is read.
class TemplateFrame {
 public:
  struct Buffers;

  TemplateFrame();
  TemplateFrame(TemplateFrame&&) noexcept;
  TemplateFrame& operator=(TemplateFrame&&) noexcept;
  TemplateFrame(const TemplateFrame&) = delete;
  TemplateFrame& operator=(const TemplateFrame&) = delete;
  ~TemplateFrame();

  // Prepares the frame side of a search of `frame` (2-D, with pixels, any size and type that
  // cv::resize takes). `frame` is read during the call only. Raises OpenCV's errors; after an
  // error the object holds no frame. The three channels' transforms go to OpenCV's pool, as
  // the stage's own work does, unless `onThisThread`: OpenCV runs a parallel_for_ serially
  // while another thread is inside one, so a thread preparing ahead of the cycle keeps out of
  // the pool, leaving it to the cycle.
  void prepare(const cv::Mat& frame, bool onThisThread = false);
  // prepare() in two steps, which may run on two threads one after the other (handed over as
  // above): reduce() the frame (the reduction, its channels taken apart and its energies), then
  // transform() the channels. transform() does nothing unless reduce() left it work.
  void reduce(const cv::Mat& frame);
  void transform(bool onThisThread = false);
  // Holds no frame any more; the buffers are kept.
  void clear();

  // Whether a frame is prepared, and whether it was one of this size and type.
  bool holdsFrame() const { return holdsFrame_; }
  // Whether it holds a frame with nothing left to do: reduced and, if 8UC3, transformed.
  bool complete() const { return holdsFrame_ && !toTransform_; }
  bool preparedFrom(cv::Size size, int type) const {
    return holdsFrame_ && size == frameSize_ && type == frameType_;
  }

  // The reduction: 320x240, of the frame's type.
  const cv::Mat& littleImage() const;
  // Whether the spectra and energies below were made (the reduction is 8UC3); the fast search
  // needs them, the plain calls do not.
  bool transformed() const { return transformed_; }
  // Channel c's spectrum (0 blue, 1 green, 2 red), laid out as TransformArray says.
  const float* spectrum(int c) const;
  // Every pixel's energy, kLittleCols to a row, at most 3 x 255^2; and their total.
  const int32_t* pixelEnergy() const;
  int64_t energy() const { return energy_; }

 private:
  FrameReduction reduction_;
  std::unique_ptr<Buffers> buffers_;  // null until the first prepare()
  int64_t energy_ = 0;
  cv::Size frameSize_;
  int frameType_ = -1;
  bool holdsFrame_ = false;
  bool transformed_ = false;
  bool toTransform_ = false;  // reduced, its channels not yet transformed
};

}  // namespace target_tracker

#endif  // TARGET_TRACKER_TRACKER_INTERNAL_TEMPLATE_FRAME_H_
