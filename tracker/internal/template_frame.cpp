// TemplateFrame: the frame reduced, split into channels and transformed, in one pass a channel.
#include "tracker/internal/template_frame.h"

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/core/utility.hpp>
#include <utility>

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

TemplateFrame::TemplateFrame() = default;

// The reduction's tables stay behind: a moved-from FrameReduction would keep its sizes without
// its tables, and they are cheap to make again.
TemplateFrame::TemplateFrame(TemplateFrame&& other) noexcept
    : little_(std::move(other.little_)),
      spectra_{std::move(other.spectra_[0]), std::move(other.spectra_[1]),
               std::move(other.spectra_[2])},
      pixelEnergy_(std::move(other.pixelEnergy_)),
      energy_(other.energy_),
      frameSize_(other.frameSize_),
      frameType_(other.frameType_),
      holdsFrame_(other.holdsFrame_),
      transformed_(other.transformed_) {
  other.clear();
}

TemplateFrame& TemplateFrame::operator=(TemplateFrame&& other) noexcept {
  if (this == &other) return *this;
  little_ = std::move(other.little_);
  for (int c = 0; c < kChannels; ++c) spectra_[c] = std::move(other.spectra_[c]);
  pixelEnergy_ = std::move(other.pixelEnergy_);
  energy_ = other.energy_;
  frameSize_ = other.frameSize_;
  frameType_ = other.frameType_;
  holdsFrame_ = other.holdsFrame_;
  transformed_ = other.transformed_;
  other.clear();
  return *this;
}

TemplateFrame::~TemplateFrame() = default;

void TemplateFrame::clear() {
  holdsFrame_ = transformed_ = false;
}

void TemplateFrame::prepare(const cv::Mat& frame, bool onThisThread) {
  clear();
  reduction_.reduce(frame, little_, cv::Size(kCols, kRows));
  frameSize_ = frame.size();
  frameType_ = frame.type();
  if (little_.type() == CV_8UC3) {
    if (!pixelEnergy_) {
      for (TransformArray& s : spectra_) s = newTransformArray();
      pixelEnergy_.reset(new int32_t[kCols * kRows]);
    }
    // The channels as float planes and every pixel's energy, in one pass over the image.
    float* const planes[kChannels] = {spectra_[0].get(), spectra_[1].get(), spectra_[2].get()};
    int64_t energy = 0;
    for (int y = 0; y < kRows; ++y) {
      float* const planeRows[kChannels] = {planes[0] + y * kPaddedCols, planes[1] + y * kPaddedCols,
                                           planes[2] + y * kPaddedCols};
      energy += splitRow(little_.ptr<uint8_t>(y), planeRows, pixelEnergy_.get() + y * kCols);
    }
    energy_ = energy;
    // The transforms run on distinct arrays: the channels may go side by side.
    if (onThisThread) {
      for (float* plane : planes) forwardTransform(plane);
    } else {
      cv::parallel_for_(cv::Range(0, kChannels), [&](const cv::Range& range) {
        for (int c = range.start; c < range.end; ++c) forwardTransform(planes[c]);
      });
    }
    transformed_ = true;
  }
  holdsFrame_ = true;
}

}  // namespace target_tracker
