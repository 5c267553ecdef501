// TemplateSearch: exact normalised squared differences and the decisions they make certain.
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
constexpr int kSpectrumCells = kRows * (kCols / 2 + 1);
constexpr double kAcceptBelow = 0.22;
constexpr double kRefreshAbove = 0.18;
// The DFT's rounding leaves each correlation within about 1e-5 of its integer value (double
// precision, sums of at most 230400 products below 2^16); further off, something is wrong.
constexpr double kCorrelationSlack = 0.125;
const double kFloatUnit = std::ldexp(1.0, -24);
constexpr double kRoundingShift = 6755399441055744.0;  // 1.5 x 2^52

struct FftwFree {
  void operator()(void* p) const { fftw_free(p); }
};
using RealArray = std::unique_ptr<double[], FftwFree>;
using ComplexArray = std::unique_ptr<fftw_complex[], FftwFree>;

// One pair of plans for every search: the image size never changes. FFTW's planner is not
// thread-safe, and a local static is made once; executing a plan on new arrays is thread-safe.
struct Plans {
  fftw_plan forward;
  fftw_plan inverse;
};

const Plans& plans() {
  static const Plans made = [] {
    RealArray real(fftw_alloc_real(kCells));
    ComplexArray spectrum(fftw_alloc_complex(kSpectrumCells));
    // Measuring once per process (well under a second) gives plans about twice as fast as
    // estimated ones; the arrays are only scratch for it.
    Plans p{fftw_plan_dft_r2c_2d(kRows, kCols, real.get(), spectrum.get(), FFTW_MEASURE),
            fftw_plan_dft_c2r_2d(kRows, kCols, spectrum.get(), real.get(), FFTW_MEASURE)};
    return p;
  }();
  return made;
}

#if CV_SIMD128_64F
// Sixteen bytes as sixteen doubles.
inline void storeAsDoubles(double* out, const cv::v_uint8x16& bytes) {
  cv::v_uint16x8 low, high;
  cv::v_expand(bytes, low, high);
  cv::v_uint32x4 quarters[4];
  cv::v_expand(low, quarters[0], quarters[1]);
  cv::v_expand(high, quarters[2], quarters[3]);
  for (int i = 0; i < 4; ++i) {
    const cv::v_int32x4 q = cv::v_reinterpret_as_s32(quarters[i]);
    cv::v_store(out + 4 * i, cv::v_cvt_f64(q));
    cv::v_store(out + 4 * i + 2, cv::v_cvt_f64_high(q));
  }
}
#endif

}  // namespace

TemplateSearchStats& templateSearchStats() {
  static TemplateSearchStats stats;
  return stats;
}

struct TemplateSearch::Spectra {
  RealArray planes[kChannels];
  ComplexArray image[kChannels];
  ComplexArray templ[kChannels];
  ComplexArray product;
  RealArray correlation;  // kCells x the circular correlation, as the inverse DFT leaves it

  Spectra() {
    for (int c = 0; c < kChannels; ++c) {
      planes[c].reset(fftw_alloc_real(kCells));
      image[c].reset(fftw_alloc_complex(kSpectrumCells));
      templ[c].reset(fftw_alloc_complex(kSpectrumCells));
    }
    product.reset(fftw_alloc_complex(kSpectrumCells));
    correlation.reset(fftw_alloc_real(kCells));
  }
};

TemplateSearch::TemplateSearch() = default;
TemplateSearch::TemplateSearch(const TemplateSearch&) {}
TemplateSearch& TemplateSearch::operator=(const TemplateSearch&) {
  templ_.release();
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
  templEnergy_ = 0;
  const Plans& p = plans();
  for (int c = 0; c < kChannels; ++c) {
    double* plane = spectra_->planes[c].get();
    std::fill(plane, plane + kCells, 0.0);
    for (int y = 0; y < templ_.rows; ++y) {
      const uint8_t* px = templ_.ptr<uint8_t>(y) + c;
      for (int x = 0; x < templ_.cols; ++x, px += kChannels) {
        plane[y * kCols + x] = *px;
        templEnergy_ += int64_t{*px} * *px;
      }
    }
    fftw_execute_dft_r2c(p.forward, plane, spectra_->templ[c].get());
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
  const Plans& p = plans();

  // The channel planes of the transforms, and the integral image of the squared channels
  // summed per pixel: the energy of every window. All sums are integers below 2^35, exact in
  // double.
  energy_.resize(static_cast<size_t>(kRows + 1) * (kCols + 1));
  std::fill(energy_.begin(), energy_.begin() + kCols + 1, 0.0);
  double* planes[kChannels];
  for (int c = 0; c < kChannels; ++c) planes[c] = spectra_->planes[c].get();
  for (int y = 0; y < kRows; ++y) {
    const uint8_t* px = image.ptr<uint8_t>(y);
    const double* above = &energy_[static_cast<size_t>(y) * (kCols + 1)];
    double* row = &energy_[static_cast<size_t>(y + 1) * (kCols + 1)];
    double* b = planes[0] + y * kCols;
    double* g = planes[1] + y * kCols;
    double* r = planes[2] + y * kCols;
    static_assert(kCols % 16 == 0, "the rows are read 16 pixels at a time");
    uint32_t pixelEnergy[kCols];  // at most 3 * 255^2 each
    int x = 0;
#if CV_SIMD128_64F
    for (; x + 16 <= kCols; x += 16) {
      cv::v_uint8x16 vb, vg, vr;
      cv::v_load_deinterleave(px + kChannels * x, vb, vg, vr);
      storeAsDoubles(b + x, vb);
      storeAsDoubles(g + x, vg);
      storeAsDoubles(r + x, vr);
      cv::v_uint16x8 b0, b1, g0, g1, r0, r1;
      cv::v_expand(vb, b0, b1);
      cv::v_expand(vg, g0, g1);
      cv::v_expand(vr, r0, r1);
      cv::v_uint32x4 bb0, bb1, bb2, bb3, gg0, gg1, gg2, gg3, rr0, rr1, rr2, rr3;
      cv::v_mul_expand(b0, b0, bb0, bb1);
      cv::v_mul_expand(b1, b1, bb2, bb3);
      cv::v_mul_expand(g0, g0, gg0, gg1);
      cv::v_mul_expand(g1, g1, gg2, gg3);
      cv::v_mul_expand(r0, r0, rr0, rr1);
      cv::v_mul_expand(r1, r1, rr2, rr3);
      cv::v_store(pixelEnergy + x, bb0 + gg0 + rr0);
      cv::v_store(pixelEnergy + x + 4, bb1 + gg1 + rr1);
      cv::v_store(pixelEnergy + x + 8, bb2 + gg2 + rr2);
      cv::v_store(pixelEnergy + x + 12, bb3 + gg3 + rr3);
    }
#else
    for (const uint8_t* p = px; x < kCols; ++x, p += kChannels) {
      b[x] = p[0];
      g[x] = p[1];
      r[x] = p[2];
      pixelEnergy[x] = p[0] * p[0] + p[1] * p[1] + p[2] * p[2];
    }
#endif
    int32_t sum = 0;  // at most 320 * 3 * 255^2 < 2^31
    row[0] = 0;
    for (x = 0; x < kCols; ++x) {
      sum += static_cast<int32_t>(pixelEnergy[x]);
      row[x + 1] = above[x + 1] + sum;
    }
  }

  // The image's spectrum, a channel per task.
  cv::parallel_for_(cv::Range(0, kChannels), [&](const cv::Range& range) {
    for (int c = range.start; c < range.end; ++c)
      fftw_execute_dft_r2c(p.forward, planes[c], spectra_->image[c].get());
  });
  // The correlation summed over the channels: one inverse transform of the summed products.
  fftw_complex* product = spectra_->product.get();
  int k = 0;
#if CV_SIMD128_64F
  // Two frequencies at a time, with the very operations of the loop below in the same order.
  for (; k + 2 <= kSpectrumCells; k += 2) {
    const cv::v_float64x2 zero = cv::v_setall_f64(0);
    cv::v_float64x2 re = zero, im = zero;
    for (int c = 0; c < kChannels; ++c) {
      const cv::v_float64x2 a0 = cv::v_load(spectra_->image[c][k]);
      const cv::v_float64x2 a1 = cv::v_load(spectra_->image[c][k + 1]);
      const cv::v_float64x2 b0 = cv::v_load(spectra_->templ[c][k]);
      const cv::v_float64x2 b1 = cv::v_load(spectra_->templ[c][k + 1]);
      cv::v_float64x2 reals, imaginaries;  // the two frequencies' products, side by side
      cv::v_zip(a0 * b0, a1 * b1, reals, imaginaries);
      re += reals + imaginaries;
      cv::v_zip(a0 * cv::v_reverse(b0), a1 * cv::v_reverse(b1), reals, imaginaries);
      im += imaginaries - reals;
    }
    cv::v_float64x2 first, second;
    cv::v_zip(re, im, first, second);
    cv::v_store(product[k], first);
    cv::v_store(product[k + 1], second);
  }
#endif
  for (; k < kSpectrumCells; ++k) {
    double re = 0, im = 0;
    for (int c = 0; c < kChannels; ++c) {
      const double* a = spectra_->image[c][k];
      const double* b = spectra_->templ[c][k];
      re += a[0] * b[0] + a[1] * b[1];
      im += a[1] * b[0] - a[0] * b[1];
    }
    product[k][0] = re;
    product[k][1] = im;
  }
  fftw_execute_dft_c2r(p.inverse, product, spectra_->correlation.get());

  // Row by row: the exact scores and the lower bounds of the library's scores, two at a time
  // (correlations are sums of products of bytes: adding and taking away 1.5 x 2^52 rounds one
  // to the nearest integer; a black window scores exactly 1 in the library, which also clamps
  // every score from 1 on to 1); then the first smallest exact score, and the two smallest lower
  // bounds, to see whether any other place could come out below the best.
  const int cols = kCols - w + 1, rows = kRows - h + 1;
  const double sqrtImage = std::sqrt(energy_.back());
  const double templEnergy = static_cast<double>(templEnergy_);
  const double inverseSqrtTempl = 1 / std::sqrt(templEnergy);
  const double* correlation = spectra_->correlation.get();
  scoreRow_.resize(cols);
  lowRow_.resize(cols);
  double* scoreRow = scoreRow_.data();
  double* lowRow = lowRow_.data();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  double best = kInf, lowest = kInf, secondLowest = kInf, worstRounding = 0;
  int bestAt = -1, lowestAt = -1;
  for (int y = 0; y < rows; ++y) {
    const double* top = &energy_[static_cast<size_t>(y) * (kCols + 1)];
    const double* bottom = &energy_[static_cast<size_t>(y + h) * (kCols + 1)];
    const double* corr = correlation + y * kCols;
    double rowBest = kInf, rowLowest = kInf;
    int x = 0;
#if CV_SIMD128_64F
    {
      const cv::v_float64x2 one = cv::v_setall_f64(1), zero = cv::v_setall_f64(0);
      const cv::v_float64x2 shift = cv::v_setall_f64(kRoundingShift);
      const cv::v_float64x2 perCell = cv::v_setall_f64(1.0 / kCells);
      const cv::v_float64x2 energy = cv::v_setall_f64(templEnergy);
      const cv::v_float64x2 perTempl = cv::v_setall_f64(inverseSqrtTempl);
      const cv::v_float64x2 base = cv::v_setall_f64(kFloatUnit * kBoundBase);
      const cv::v_float64x2 perWindow = cv::v_setall_f64(kFloatUnit * kBoundPerEnergy * sqrtImage);
      cv::v_float64x2 worst = zero, bestScores = cv::v_setall_f64(kInf), lowScores = bestScores;
      for (; x + 2 <= cols; x += 2) {
        const cv::v_float64x2 window = cv::v_load(bottom + x + w) - cv::v_load(bottom + x) -
                                       cv::v_load(top + x + w) + cv::v_load(top + x);
        const cv::v_float64x2 c = cv::v_load(corr + x) * perCell;
        const cv::v_float64x2 rounded = (c + shift) - shift;
        worst = cv::v_max(worst, cv::v_abs(c - rounded));
        const cv::v_float64x2 inverseSqrtWindow = one / cv::v_sqrt(cv::v_max(window, one));
        const cv::v_float64x2 score =
            (window + energy - (rounded + rounded)) * inverseSqrtWindow * perTempl;
        const cv::v_float64x2 bound = base + perWindow * inverseSqrtWindow;
        const cv::v_float64x2 black = window == zero;
        const cv::v_float64x2 scores = cv::v_select(black, one, score);
        const cv::v_float64x2 lows = cv::v_select(black, one, cv::v_min(one, score - bound));
        cv::v_store(scoreRow + x, scores);
        cv::v_store(lowRow + x, lows);
        bestScores = cv::v_min(bestScores, scores);
        lowScores = cv::v_min(lowScores, lows);
      }
      double lanes[2];
      cv::v_store(lanes, worst);
      worstRounding = std::max({worstRounding, lanes[0], lanes[1]});
      cv::v_store(lanes, bestScores);
      rowBest = std::min(lanes[0], lanes[1]);
      cv::v_store(lanes, lowScores);
      rowLowest = std::min(lanes[0], lanes[1]);
    }
#endif
    for (; x < cols; ++x) {
      const double window = bottom[x + w] - bottom[x] - top[x + w] + top[x];
      const double c = corr[x] * (1.0 / kCells);
      const double rounded = (c + kRoundingShift) - kRoundingShift;
      worstRounding = std::max(worstRounding, std::fabs(c - rounded));
      const double inverseSqrtWindow = 1 / std::sqrt(std::max(window, 1.0));
      const double score =
          (window + templEnergy - 2 * rounded) * inverseSqrtWindow * inverseSqrtTempl;
      const double bound =
          kFloatUnit * kBoundBase + kFloatUnit * kBoundPerEnergy * sqrtImage * inverseSqrtWindow;
      scoreRow[x] = window > 0 ? score : 1.0;
      lowRow[x] = window > 0 ? std::min(1.0, score - bound) : 1.0;
      rowBest = std::min(rowBest, scoreRow[x]);
      rowLowest = std::min(rowLowest, lowRow[x]);
    }
    // Most rows hold nothing below what is already kept: only the others are scanned in order.
    if (rowBest >= best && rowLowest >= secondLowest) continue;
    for (int x = 0; x < cols; ++x) {
      if (scoreRow[x] < best) {
        best = scoreRow[x];
        bestAt = y * cols + x;
      }
      if (lowRow[x] < secondLowest) {
        if (lowRow[x] < lowest) {
          secondLowest = lowest;
          lowest = lowRow[x];
          lowestAt = y * cols + x;
        } else {
          secondLowest = lowRow[x];
        }
      }
    }
  }
  const bool exact = worstRounding <= kCorrelationSlack;
  const double bestBound = scoreBound(cv::Point(bestAt % cols, bestAt / cols));
  if (!exact) return leaveToThePlainCalls();

  decision = SearchDecision();
  if (lowest >= kAcceptBelow) return true;  // every score of the library is 0.22 or more
  const double high = best + bestBound;
  const double low = std::max(0.0, best - bestBound);  // the library clamps at 0 too
  const double lowestOther = lowestAt == bestAt ? secondLowest : lowest;
  if (high >= kAcceptBelow || lowestOther <= high) return leaveToThePlainCalls();
  // 1000 x a float is exact in double, so the level is known when both ends truncate alike.
  const double level = std::floor(1000 * low);
  if (1000 * high >= level + 1) return leaveToThePlainCalls();
  if (low <= kRefreshAbove && high > kRefreshAbove) return leaveToThePlainCalls();

  decision.accepted = true;
  decision.refresh = low > kRefreshAbove;
  decision.matchLevel = static_cast<int32_t>(level);
  decision.location = cv::Point(bestAt % cols, bestAt / cols);
  return true;
}

double TemplateSearch::windowEnergy(cv::Point location) const {
  CV_Assert(spectra_ && !templ_.empty());
  const int x = location.x, y = location.y, w = templ_.cols, h = templ_.rows;
  auto at = [&](int yy, int xx) { return energy_[static_cast<size_t>(yy) * (kCols + 1) + xx]; };
  return at(y + h, x + w) - at(y + h, x) - at(y, x + w) + at(y, x);
}

double TemplateSearch::exactScore(cv::Point location) const {
  const double window = windowEnergy(location);
  if (window == 0) return 1;
  const double c =
      std::nearbyint(spectra_->correlation[location.y * kCols + location.x] * (1.0 / kCells));
  const double templEnergy = static_cast<double>(templEnergy_);
  return (window + templEnergy - 2 * c) / std::sqrt(window) / std::sqrt(templEnergy);
}

double TemplateSearch::scoreBound(cv::Point location) const {
  const double window = windowEnergy(location);
  if (window == 0) return 0;
  return kFloatUnit * (kBoundBase + kBoundPerEnergy * std::sqrt(energy_.back() / window));
}

}  // namespace target_tracker
