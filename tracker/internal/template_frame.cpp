// TemplateFrame: the frame reduced, split into channels and transformed, in one pass a channel.
#include "tracker/internal/template_frame.h"

#include <mutex>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/core/utility.hpp>
#include <utility>
#include <vector>

namespace target_tracker {

namespace {

constexpr int kChannels = 3;
constexpr int kCols = kLittleCols;
constexpr int kRows = kLittleRows;

// A row of 3-channel bytes taken apart in one pass: each channel as floats into its plane, and
// per pixel its squared channels summed (at most 3 x 255^2). Returns the row's total energy.
int64_t splitRow(const uint8_t* px, float* const planes[kChannels], int32_t* energies) {
  int x = 0;
  int64_t total = 0;
#if CV_SIMD128
  static_assert(kCols % 16 == 0, "the rows are read 16 pixels at a time");
  cv::v_uint32x4 sums = cv::v_setzero_u32();  // at most 80 x 3 x 255^2 a lane
  for (; x + 16 <= kCols; x += 16) {
    cv::v_uint8x16 v[kChannels];
    cv::v_load_deinterleave(px + kChannels * x, v[0], v[1], v[2]);
    cv::v_uint32x4 squares[4] = {cv::v_setzero_u32(), cv::v_setzero_u32(), cv::v_setzero_u32(),
                                 cv::v_setzero_u32()};
    for (int c = 0; c < kChannels; ++c) {
      cv::v_uint16x8 words[2];
      cv::v_expand(v[c], words[0], words[1]);
      for (int half = 0; half < 2; ++half) {
        cv::v_uint32x4 low, high;
        cv::v_expand(words[half], low, high);
        float* out = planes[c] + x + 8 * half;
        cv::v_store(out, cv::v_cvt_f32(cv::v_reinterpret_as_s32(low)));
        cv::v_store(out + 4, cv::v_cvt_f32(cv::v_reinterpret_as_s32(high)));
        cv::v_uint32x4 square[2];
        cv::v_mul_expand(words[half], words[half], square[0], square[1]);
        squares[2 * half] += square[0];
        squares[2 * half + 1] += square[1];
      }
    }
    for (int q = 0; q < 4; ++q) {
      cv::v_store(energies + x + 4 * q, cv::v_reinterpret_as_s32(squares[q]));
      sums += squares[q];
    }
  }
  total = cv::v_reduce_sum(sums);
#endif
  for (const uint8_t* q = px + kChannels * x; x < kCols; ++x, q += kChannels) {
    for (int c = 0; c < kChannels; ++c) planes[c][x] = q[c];
    energies[x] = q[0] * q[0] + q[1] * q[1] + q[2] * q[2];
    total += energies[x];
  }
  return total;
}

}  // namespace

// What a frame side is written into. A new one would cost about 500 page faults (2 MB, the
// kernel zeroing every page); a prepared frame carries one from thread to thread and drops it
// on the cycle's, so dropped ones are kept for the next frames, a few for the whole process.
struct TemplateFrame::Buffers {
  cv::Mat little;
  TransformArray spectra[kChannels];
  std::unique_ptr<int32_t[]> pixelEnergy;
};

namespace {

constexpr size_t kMostSpares = 8;

class Spares {
 public:
  std::unique_ptr<TemplateFrame::Buffers> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (spares_.empty()) return nullptr;
    std::unique_ptr<TemplateFrame::Buffers> b = std::move(spares_.back());
    spares_.pop_back();
    return b;
  }
  void give(std::unique_ptr<TemplateFrame::Buffers> b) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (spares_.size() < kMostSpares) spares_.push_back(std::move(b));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<TemplateFrame::Buffers>> spares_;
};

// Never destroyed: a frame side in static storage may give its buffers back at exit after any
// static of this file is gone.
Spares& spares() {
  static Spares* const all = new Spares;
  return *all;
}

}  // namespace

TemplateFrame::TemplateFrame() = default;

// The reduction's tables stay behind: a moved-from FrameReduction would keep its sizes without
// its tables, and they are cheap to make again.
TemplateFrame::TemplateFrame(TemplateFrame&& other) noexcept
    : buffers_(std::move(other.buffers_)),
      energy_(other.energy_),
      frameSize_(other.frameSize_),
      frameType_(other.frameType_),
      holdsFrame_(other.holdsFrame_),
      transformed_(other.transformed_),
      toTransform_(other.toTransform_) {
  other.clear();
}

TemplateFrame& TemplateFrame::operator=(TemplateFrame&& other) noexcept {
  if (this == &other) return *this;
  if (buffers_) spares().give(std::move(buffers_));
  buffers_ = std::move(other.buffers_);
  energy_ = other.energy_;
  frameSize_ = other.frameSize_;
  frameType_ = other.frameType_;
  holdsFrame_ = other.holdsFrame_;
  transformed_ = other.transformed_;
  toTransform_ = other.toTransform_;
  other.clear();
  return *this;
}

TemplateFrame::~TemplateFrame() {
  if (buffers_) spares().give(std::move(buffers_));
}

void TemplateFrame::clear() {
  holdsFrame_ = transformed_ = toTransform_ = false;
}

const cv::Mat& TemplateFrame::littleImage() const {
  static const cv::Mat none;
  return buffers_ ? buffers_->little : none;
}

const float* TemplateFrame::spectrum(int c) const {
  return buffers_->spectra[c].get();
}

const int32_t* TemplateFrame::pixelEnergy() const {
  return buffers_->pixelEnergy.get();
}

void TemplateFrame::prepare(const cv::Mat& frame, bool onThisThread) {
  reduce(frame);
  transform(onThisThread);
}

void TemplateFrame::reduce(const cv::Mat& frame) {
  clear();
  if (!buffers_) buffers_ = spares().take();
  if (!buffers_) buffers_ = std::make_unique<Buffers>();
  cv::Mat& little = buffers_->little;
  reduction_.reduce(frame, little, cv::Size(kCols, kRows));
  frameSize_ = frame.size();
  frameType_ = frame.type();
  if (little.type() == CV_8UC3) {
    if (!buffers_->pixelEnergy) {
      for (TransformArray& s : buffers_->spectra) s = newTransformArray();
      buffers_->pixelEnergy.reset(new int32_t[kCols * kRows]);
    }
    // The channels as float planes and every pixel's energy, in one pass over the image.
    float* const planes[kChannels] = {buffers_->spectra[0].get(), buffers_->spectra[1].get(),
                                      buffers_->spectra[2].get()};
    int32_t* const pixelEnergy = buffers_->pixelEnergy.get();
    int64_t energy = 0;
    for (int y = 0; y < kRows; ++y) {
      float* const planeRows[kChannels] = {planes[0] + y * kPaddedCols, planes[1] + y * kPaddedCols,
                                           planes[2] + y * kPaddedCols};
      energy += splitRow(little.ptr<uint8_t>(y), planeRows, pixelEnergy + y * kCols);
    }
    energy_ = energy;
    toTransform_ = true;
  }
  holdsFrame_ = true;
}

void TemplateFrame::transform(bool onThisThread) {
  if (!toTransform_) return;
  float* const planes[kChannels] = {buffers_->spectra[0].get(), buffers_->spectra[1].get(),
                                    buffers_->spectra[2].get()};
  // The transforms run on distinct arrays: the channels may go side by side.
  if (onThisThread) {
    for (float* plane : planes) forwardTransform(plane);
  } else {
    cv::parallel_for_(cv::Range(0, kChannels), [&](const cv::Range& range) {
      for (int c = range.start; c < range.end; ++c) forwardTransform(planes[c]);
    });
  }
  toTransform_ = false;
  transformed_ = true;
}

}  // namespace target_tracker
