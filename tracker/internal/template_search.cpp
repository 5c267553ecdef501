// TemplateSearch: a single-precision screen of every place, exact scores where it is in doubt,
// and the decisions they make certain.
#include "tracker/internal/template_search.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/core/utility.hpp>

namespace target_tracker {

namespace {

constexpr int kCols = TemplateSearch::kCols;
constexpr int kRows = TemplateSearch::kRows;
constexpr int kChannels = 3;
constexpr int kCells = kCols * kRows;
constexpr int kSpectrumCols = kCols / 2 + 1;
constexpr int kSpectrumCells = kRows * kSpectrumCols;
// A row of an in-place transform: the real row and room for its spectrum's last frequency.
constexpr int kPaddedCols = 2 * kSpectrumCols;
constexpr double kAcceptBelow = 0.22;
constexpr double kRefreshAbove = 0.18;
const double kFloatUnit = std::ldexp(1.0, -24);
// The most multiply-adds spent on exact sums in one search (well under a millisecond); a
// screen that leaves more places in doubt (flat or periodic scenes) leaves the search to the
// plain calls.
constexpr int64_t kExactSumBudget = int64_t{1} << 22;
constexpr double kInf = std::numeric_limits<double>::infinity();

struct FftwFree {
  void operator()(void* p) const { fftwf_free(p); }
};
using FloatArray = std::unique_ptr<float[], FftwFree>;
using ComplexArray = std::unique_ptr<fftwf_complex[], FftwFree>;

// One pair of in-place plans for every search: the image size never changes. FFTW's planner
// is not thread-safe, and a local static is made once; executing a plan on new arrays of the
// same alignment is thread-safe.
struct Plans {
  fftwf_plan forward;
  fftwf_plan inverse;
};

const Plans& plans() {
  static const Plans made = [] {
    FloatArray scratch(fftwf_alloc_real(kRows * kPaddedCols));
    float* real = scratch.get();
    auto* spectrum = reinterpret_cast<fftwf_complex*>(real);
    // Measuring once per process (well under a second) gives plans about twice as fast as
    // estimated ones; the array is only scratch for it.
    Plans p{fftwf_plan_dft_r2c_2d(kRows, kCols, real, spectrum, FFTW_MEASURE),
            fftwf_plan_dft_c2r_2d(kRows, kCols, spectrum, real, FFTW_MEASURE)};
    return p;
  }();
  return made;
}

// Channel `channel` of a row of 3-channel bytes, as floats.
void channelAsFloats(const uint8_t* px, int channel, float* out) {
  int x = 0;
#if CV_SIMD128
  for (; x + 16 <= kCols; x += 16) {
    cv::v_uint8x16 v[kChannels];
    cv::v_load_deinterleave(px + kChannels * x, v[0], v[1], v[2]);
    cv::v_uint16x8 low, high;
    cv::v_expand(v[channel], low, high);
    cv::v_uint32x4 q[4];
    cv::v_expand(low, q[0], q[1]);
    cv::v_expand(high, q[2], q[3]);
    for (int i = 0; i < 4; ++i)
      cv::v_store(out + x + 4 * i, cv::v_cvt_f32(cv::v_reinterpret_as_s32(q[i])));
  }
#else
  for (; x < kCols; ++x) out[x] = px[kChannels * x + channel];
#endif
}

// product (+)= the spectrum times the template's conjugate spectrum, frequency by frequency;
// `first` starts the sum. The same operations in the same order whichever way the channels
// are taken.
void addProducts(const float* spectrum, const fftwf_complex* templ, bool first, float* product) {
  int k = 0;
#if CV_SIMD128
  static_assert(kSpectrumCells % 4 == 0, "the products are made four frequencies at a time");
  for (; k + 4 <= kSpectrumCells; k += 4) {
    cv::v_float32x4 re = cv::v_setzero_f32(), im = re;
    if (!first) cv::v_load_deinterleave(product + 2 * k, re, im);
    cv::v_float32x4 aRe, aIm, bRe, bIm;
    cv::v_load_deinterleave(spectrum + 2 * k, aRe, aIm);
    cv::v_load_deinterleave(templ[k], bRe, bIm);
    re += aRe * bRe + aIm * bIm;
    im += aIm * bRe - aRe * bIm;
    cv::v_store_interleave(product + 2 * k, re, im);
  }
#else
  for (; k < kSpectrumCells; ++k) {
    const float* a = spectrum + 2 * k;
    const float* b = templ[k];
    const float re = first ? 0.0f : product[2 * k], im = first ? 0.0f : product[2 * k + 1];
    product[2 * k] = re + (a[0] * b[0] + a[1] * b[1]);
    product[2 * k + 1] = im + (a[1] * b[0] - a[0] * b[1]);
  }
#endif
}

}  // namespace

TemplateSearchStats& templateSearchStats() {
  static TemplateSearchStats stats;
  return stats;
}

struct TemplateSearch::Spectra {
  FloatArray work[kChannels];  // in place: a channel's plane, then its spectrum
  ComplexArray templ[kChannels];
  FloatArray product;  // in place: the products summed over the channels, then the correlation
  FloatArray scores;   // the screen's scores, kCols to a row

  Spectra() {
    for (int c = 0; c < kChannels; ++c) {
      work[c].reset(fftwf_alloc_real(kRows * kPaddedCols));
      templ[c].reset(fftwf_alloc_complex(kSpectrumCells));
    }
    product.reset(fftwf_alloc_real(kRows * kPaddedCols));
    scores.reset(fftwf_alloc_real(kCells));
  }
};

TemplateSearch::TemplateSearch() = default;
TemplateSearch::TemplateSearch(const TemplateSearch&) {}
TemplateSearch& TemplateSearch::operator=(const TemplateSearch&) {
  templ_.release();
  image_.release();
  return *this;
}
TemplateSearch::~TemplateSearch() = default;

void TemplateSearch::takeTemplate(const cv::Mat& templ) {
  if (templ_.size() == templ.size() && templ_.type() == templ.type()) {
    bool same = true;
    const size_t rowBytes = templ.cols * templ.elemSize();
    for (int y = 0; y < templ.rows && same; ++y)
      same = std::memcmp(templ.ptr(y), templ_.ptr(y), rowBytes) == 0;
    if (same) return;
  }
  templ.copyTo(templ_);
  const int rowLength = kChannels * templ_.cols;
  templWords_.resize(static_cast<size_t>(rowLength) * templ_.rows);
  templEnergy_ = 0;
  for (int y = 0; y < templ_.rows; ++y) {
    const uint8_t* px = templ_.ptr<uint8_t>(y);
    for (int i = 0; i < rowLength; ++i) {
      templWords_[static_cast<size_t>(y) * rowLength + i] = px[i];
      templEnergy_ += int64_t{px[i]} * px[i];
    }
  }
  const Plans& p = plans();
  float* plane = spectra_->work[0].get();
  for (int c = 0; c < kChannels; ++c) {
    std::fill(plane, plane + kRows * kPaddedCols, 0.0f);
    for (int y = 0; y < templ_.rows; ++y) {
      const uint8_t* px = templ_.ptr<uint8_t>(y) + c;
      for (int x = 0; x < templ_.cols; ++x, px += kChannels) plane[y * kPaddedCols + x] = *px;
    }
    auto* spectrum = reinterpret_cast<fftwf_complex*>(plane);
    fftwf_execute_dft_r2c(p.forward, plane, spectrum);
    std::memcpy(spectra_->templ[c].get(), spectrum, sizeof(fftwf_complex) * kSpectrumCells);
  }
}

bool TemplateSearch::search(const cv::Mat& image, const cv::Mat& templ, SearchDecision& decision) {
  TemplateSearchStats& stats = templateSearchStats();
  ++stats.searches;
  auto leaveToThePlainCalls = [&] {
    ++stats.fallbacks;
    return false;
  };
  CV_Assert(image.type() == CV_8UC3 && image.cols == kCols && image.rows == kRows &&
            templ.type() == CV_8UC3 && templ.cols <= kCols && templ.rows <= kRows);
  const int w = templ.cols, h = templ.rows;
  // A one-pixel template compares colours, where exact ties are common, and a whole-image one
  // has a single score: neither is worth the bookkeeping.
  if (w * h <= 1 || (w == kCols && h == kRows)) return leaveToThePlainCalls();

  if (!spectra_) spectra_ = std::make_unique<Spectra>();
  takeTemplate(templ);
  // An all-black template scores 1 everywhere by the library's own rule.
  if (templEnergy_ == 0) return leaveToThePlainCalls();
  image_ = image;
  const Plans& p = plans();

  // The integral image of the squared channels summed per pixel: the energy of every window.
  // All sums are integers below 2^36, exact in double.
  energy_.resize(static_cast<size_t>(kRows + 1) * (kCols + 1));
  std::fill(energy_.begin(), energy_.begin() + kCols + 1, 0.0);
  for (int y = 0; y < kRows; ++y) {
    const uint8_t* px = image.ptr<uint8_t>(y);
    const double* above = &energy_[static_cast<size_t>(y) * (kCols + 1)];
    double* row = &energy_[static_cast<size_t>(y + 1) * (kCols + 1)];
    static_assert(kCols % 16 == 0, "the rows are read 16 pixels at a time");
    row[0] = 0;
    int x = 0;
#if CV_SIMD128_64F
    // Sums along the row in four lanes, each lane adding those before it, and the last lane
    // carried into the next four.
    cv::v_int32x4 carry = cv::v_setzero_s32();
    for (; x + 16 <= kCols; x += 16) {
      cv::v_uint8x16 vb, vg, vr;
      cv::v_load_deinterleave(px + kChannels * x, vb, vg, vr);
      cv::v_uint16x8 b[2], g[2], r[2];
      cv::v_expand(vb, b[0], b[1]);
      cv::v_expand(vg, g[0], g[1]);
      cv::v_expand(vr, r[0], r[1]);
      for (int half = 0; half < 2; ++half) {
        cv::v_uint32x4 bb[2], gg[2], rr[2];
        cv::v_mul_expand(b[half], b[half], bb[0], bb[1]);
        cv::v_mul_expand(g[half], g[half], gg[0], gg[1]);
        cv::v_mul_expand(r[half], r[half], rr[0], rr[1]);
        for (int q = 0; q < 2; ++q) {
          // at most 3 * 255^2 a pixel and 320 times that a row: within int32
          cv::v_int32x4 s = cv::v_reinterpret_as_s32(bb[q] + gg[q] + rr[q]);
          s += cv::v_rotate_left<1>(s);
          s += cv::v_rotate_left<2>(s);
          s += carry;
          carry = cv::v_broadcast_element<3>(s);
          double* out = row + x + 8 * half + 4 * q + 1;
          const double* in = above + x + 8 * half + 4 * q + 1;
          cv::v_store(out, cv::v_load(in) + cv::v_cvt_f64(s));
          cv::v_store(out + 2, cv::v_load(in + 2) + cv::v_cvt_f64_high(s));
        }
      }
    }
#endif
    int32_t sum = x > 0 ? static_cast<int32_t>(row[x] - above[x]) : 0;
    for (const uint8_t* q = px + kChannels * x; x < kCols; ++x, q += kChannels) {
      sum += q[0] * q[0] + q[1] * q[1] + q[2] * q[2];
      row[x + 1] = above[x + 1] + sum;
    }
  }

  // The correlation summed over the channels: one inverse transform of the summed products.
  // On one thread each channel's plane is made, transformed and multiplied while it is still
  // in the core's cache; on more, the channels are transformed side by side first.
  float* product = spectra_->product.get();
  auto transformChannel = [&](int c, float* plane) {
    for (int y = 0; y < kRows; ++y)
      channelAsFloats(image.ptr<uint8_t>(y), c, plane + y * kPaddedCols);
    fftwf_execute_dft_r2c(p.forward, plane, reinterpret_cast<fftwf_complex*>(plane));
  };
  if (cv::getNumThreads() <= 1) {
    for (int c = 0; c < kChannels; ++c) {
      transformChannel(c, spectra_->work[0].get());
      addProducts(spectra_->work[0].get(), spectra_->templ[c].get(), c == 0, product);
    }
  } else {
    cv::parallel_for_(cv::Range(0, kChannels), [&](const cv::Range& range) {
      for (int c = range.start; c < range.end; ++c) transformChannel(c, spectra_->work[c].get());
    });
    for (int c = 0; c < kChannels; ++c)
      addProducts(spectra_->work[c].get(), spectra_->templ[c].get(), c == 0, product);
  }
  fftwf_execute_dft_c2r(p.inverse, reinterpret_cast<fftwf_complex*>(product), product);

  // Row by row: the screen's scores, and the least lower and upper bounds of the library's
  // scores that they give (the bound is the screen's own plus the library's).
  const int cols = kCols - w + 1, rows = kRows - h + 1;
  const float templEnergy = static_cast<float>(templEnergy_);
  const float inverseSqrtTempl =
      static_cast<float>(1 / std::sqrt(static_cast<double>(templEnergy_)));
  const float sqrtImage = static_cast<float>(std::sqrt(energy_.back()));
  const float perCell = 1.0f / kCells;
  const float base = static_cast<float>(kFloatUnit * (kBoundBase + kScreenBase));
  const float perScore = static_cast<float>(kFloatUnit * kScreenPerScore);
  const float perEnergy = static_cast<float>(kFloatUnit * (kBoundPerEnergy + kScreenPerEnergy));
  // The lower bound of the library's score at a place, from the screen's score and the
  // window's energy, as the row pass computes it.
  auto lowerBound = [&](float score, float window) {
    if (window == 0) return 1.0f;
    const float inverseSqrtWindow = 1 / std::sqrt(std::max(window, 1.0f));
    const float bound =
        base + perEnergy * sqrtImage * inverseSqrtWindow + perScore * std::fabs(score);
    return std::min(1.0f, score - bound);
  };
  rowLowest_.resize(rows);
  float* scores = spectra_->scores.get();
  float upperMost = 1, lowest = 1;  // the least upper bound and the least lower bound
  for (int y = 0; y < rows; ++y) {
    const double* top = &energy_[static_cast<size_t>(y) * (kCols + 1)];
    const double* bottom = &energy_[static_cast<size_t>(y + h) * (kCols + 1)];
    const float* corr = product + y * kPaddedCols;
    float* scoreRow = scores + y * kCols;
    float rowLowest = 1, rowUpper = 1;
    int x = 0;
#if CV_SIMD128_64F
    {
      const cv::v_float32x4 one = cv::v_setall_f32(1), zero = cv::v_setzero_f32();
      const cv::v_float32x4 vEnergy = cv::v_setall_f32(templEnergy);
      const cv::v_float32x4 vPerTempl = cv::v_setall_f32(inverseSqrtTempl);
      const cv::v_float32x4 vPerCell = cv::v_setall_f32(perCell);
      const cv::v_float32x4 vBase = cv::v_setall_f32(base);
      const cv::v_float32x4 vPerScore = cv::v_setall_f32(perScore);
      const cv::v_float32x4 vPerWindow = cv::v_setall_f32(perEnergy * sqrtImage);
      cv::v_float32x4 lows = one, highs = one;
      for (; x + 4 <= cols; x += 4) {
        const cv::v_float64x2 w0 = cv::v_load(bottom + x + w) - cv::v_load(bottom + x) -
                                   cv::v_load(top + x + w) + cv::v_load(top + x);
        const cv::v_float64x2 w1 = cv::v_load(bottom + x + w + 2) - cv::v_load(bottom + x + 2) -
                                   cv::v_load(top + x + w + 2) + cv::v_load(top + x + 2);
        const cv::v_float32x4 window = cv::v_cvt_f32(w0, w1);
        const cv::v_float32x4 c = cv::v_load(corr + x) * vPerCell;
        const cv::v_float32x4 inverseSqrtWindow = one / cv::v_sqrt(cv::v_max(window, one));
        const cv::v_float32x4 score = (window + vEnergy - (c + c)) * inverseSqrtWindow * vPerTempl;
        const cv::v_float32x4 bound =
            vBase + vPerWindow * inverseSqrtWindow + vPerScore * cv::v_abs(score);
        const cv::v_float32x4 black = window == zero;
        const cv::v_float32x4 scored = cv::v_select(black, one, score);
        lows = cv::v_min(lows, cv::v_select(black, one, score - bound));
        highs = cv::v_min(highs, cv::v_select(black, one, score + bound));
        cv::v_store(scoreRow + x, scored);
      }
      rowLowest = std::min(1.0f, cv::v_reduce_min(lows));
      rowUpper = std::min(1.0f, cv::v_reduce_min(highs));
    }
#endif
    for (; x < cols; ++x) {
      const float window = static_cast<float>(bottom[x + w] - bottom[x] - top[x + w] + top[x]);
      const float c = corr[x] * perCell;
      const float inverseSqrtWindow = 1 / std::sqrt(std::max(window, 1.0f));
      const float score = (window + templEnergy - (c + c)) * inverseSqrtWindow * inverseSqrtTempl;
      const float bound =
          base + perEnergy * sqrtImage * inverseSqrtWindow + perScore * std::fabs(score);
      scoreRow[x] = window == 0 ? 1.0f : score;
      rowLowest = std::min(rowLowest, window == 0 ? 1.0f : score - bound);
      rowUpper = std::min(rowUpper, window == 0 ? 1.0f : score + bound);
    }
    rowLowest_[y] = rowLowest;
    lowest = std::min(lowest, rowLowest);
    upperMost = std::min(upperMost, rowUpper);
  }

  decision = SearchDecision();
  if (lowest >= kAcceptBelow) return true;  // every score of the library is 0.22 or more

  // The places in doubt: those whose library score could be the least, or below 0.22 when
  // the least could be 0.22 or more. Every other place's library score lies above the least
  // upper bound, so none of them is the library's minimum, nor ties with it.
  const float limit = std::min(upperMost, static_cast<float>(kAcceptBelow));
  candidates_.clear();
  double outsideLowest = kInf;  // the least lower bound of the places not in doubt
  const int64_t sumsPerPlace = int64_t{kChannels} * w * h;
  for (int y = 0; y < rows; ++y) {
    if (rowLowest_[y] > limit) {
      outsideLowest = std::min<double>(outsideLowest, rowLowest_[y]);
      continue;
    }
    const double* top = &energy_[static_cast<size_t>(y) * (kCols + 1)];
    const double* bottom = &energy_[static_cast<size_t>(y + h) * (kCols + 1)];
    for (int x = 0; x < cols; ++x) {
      const float window = static_cast<float>(bottom[x + w] - bottom[x] - top[x + w] + top[x]);
      const float low = lowerBound(scores[y * kCols + x], window);
      if (low > limit) {
        outsideLowest = std::min<double>(outsideLowest, low);
        continue;
      }
      candidates_.emplace_back(x, y);
      if (static_cast<int64_t>(candidates_.size()) * sumsPerPlace > kExactSumBudget)
        return leaveToThePlainCalls();
    }
  }
  if (candidates_.empty()) return leaveToThePlainCalls();

  // The exact scores of the places in doubt, in row order: the first smallest, and the two
  // smallest lower bounds of the library's scores, to see whether any other place could come
  // out below the best. A screen score outside its bound would mean the bound is wrong: the
  // plain calls decide.
  double best = kInf, lowestHere = kInf, secondLowest = kInf;
  size_t bestAt = 0, lowestAt = 0;
  for (size_t i = 0; i < candidates_.size(); ++i) {
    const cv::Point at = candidates_[i];
    const double exact = exactScore(at);
    if (std::fabs(screenScore(at) - exact) > screenBound(at)) return leaveToThePlainCalls();
    if (exact < best) {
      best = exact;
      bestAt = i;
    }
    const double low = windowEnergy(at) == 0 ? 1.0 : std::min(1.0, exact - scoreBound(at));
    if (low < secondLowest) {
      if (low < lowestHere) {
        secondLowest = lowestHere;
        lowestHere = low;
        lowestAt = i;
      } else {
        secondLowest = low;
      }
    }
  }
  const double bestBound = scoreBound(candidates_[bestAt]);
  const double high = best + bestBound;
  const double low = std::max(0.0, best - bestBound);  // the library clamps at 0 too
  const double lowestOther =
      std::min(outsideLowest, lowestAt == bestAt ? secondLowest : lowestHere);
  if (high >= kAcceptBelow || lowestOther <= high) return leaveToThePlainCalls();
  // 1000 x a float is exact in double, so the level is known when both ends truncate alike.
  const double level = std::floor(1000 * low);
  if (1000 * high >= level + 1) return leaveToThePlainCalls();
  if (low <= kRefreshAbove && high > kRefreshAbove) return leaveToThePlainCalls();

  decision.accepted = true;
  decision.refresh = low > kRefreshAbove;
  decision.matchLevel = static_cast<int32_t>(level);
  decision.location = candidates_[bestAt];
  return true;
}

double TemplateSearch::windowEnergy(cv::Point location) const {
  CV_Assert(spectra_ && !templ_.empty());
  const int x = location.x, y = location.y, w = templ_.cols, h = templ_.rows;
  auto at = [&](int yy, int xx) { return energy_[static_cast<size_t>(yy) * (kCols + 1) + xx]; };
  return at(y + h, x + w) - at(y + h, x) - at(y, x + w) + at(y, x);
}

int64_t TemplateSearch::exactCorrelation(cv::Point location) const {
  CV_Assert(!image_.empty() && !templ_.empty());
  // A window's row and the template's row are both 3 x w bytes in a row: one dot product.
  const int rowLength = kChannels * templ_.cols;
  int64_t total = 0;
  for (int y = 0; y < templ_.rows; ++y) {
    const uint8_t* a = image_.ptr<uint8_t>(location.y + y) + kChannels * location.x;
    const int16_t* b = &templWords_[static_cast<size_t>(y) * rowLength];
    int32_t rowSum = 0;  // at most 960 * 255^2
    int i = 0;
#if CV_SIMD128
    cv::v_int32x4 sums = cv::v_setzero_s32();
    for (; i + 8 <= rowLength; i += 8)
      sums += cv::v_dotprod(cv::v_reinterpret_as_s16(cv::v_load_expand(a + i)), cv::v_load(b + i));
    rowSum = cv::v_reduce_sum(sums);
#endif
    for (; i < rowLength; ++i) rowSum += a[i] * b[i];
    total += rowSum;
  }
  return total;
}

double TemplateSearch::exactScore(cv::Point location) const {
  const double window = windowEnergy(location);
  if (window == 0) return 1;
  const double c = static_cast<double>(exactCorrelation(location));
  const double templEnergy = static_cast<double>(templEnergy_);
  return (window + templEnergy - 2 * c) / std::sqrt(window) / std::sqrt(templEnergy);
}

double TemplateSearch::scoreBound(cv::Point location) const {
  const double window = windowEnergy(location);
  if (window == 0) return 0;
  return kFloatUnit * (kBoundBase + kBoundPerEnergy * std::sqrt(energy_.back() / window));
}

double TemplateSearch::screenScore(cv::Point location) const {
  CV_Assert(spectra_);
  return spectra_->scores[location.y * kCols + location.x];
}

double TemplateSearch::screenBound(cv::Point location) const {
  const double window = windowEnergy(location);
  if (window == 0) return 0;
  return kFloatUnit * (kScreenBase + kScreenPerScore * std::fabs(screenScore(location)) +
                       kScreenPerEnergy * std::sqrt(energy_.back() / window));
}

}  // namespace target_tracker
