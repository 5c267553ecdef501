// TemplateSearch: exact normalised squared differences and the decisions they make certain.
#include "tracker/internal/template_search.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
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

  // Integral image of the squared channels summed per pixel: the energy of every window.
  energy_.resize(static_cast<size_t>(kRows + 1) * (kCols + 1));
  std::fill(energy_.begin(), energy_.begin() + kCols + 1, 0);
  for (int y = 0; y < kRows; ++y) {
    const uint8_t* px = image.ptr<uint8_t>(y);
    const int64_t* above = &energy_[static_cast<size_t>(y) * (kCols + 1)];
    int64_t* row = &energy_[static_cast<size_t>(y + 1) * (kCols + 1)];
    int64_t sum = 0;
    row[0] = 0;
    for (int x = 0; x < kCols; ++x, px += kChannels) {
      sum += px[0] * px[0] + px[1] * px[1] + px[2] * px[2];
      row[x + 1] = above[x + 1] + sum;
    }
  }

  // The image's spectrum, a channel per task.
  cv::parallel_for_(cv::Range(0, kChannels), [&](const cv::Range& range) {
    for (int c = range.start; c < range.end; ++c) {
      double* plane = spectra_->planes[c].get();
      for (int y = 0; y < kRows; ++y) {
        const uint8_t* px = image.ptr<uint8_t>(y) + c;
        double* out = plane + y * kCols;
        for (int x = 0; x < kCols; ++x, px += kChannels) out[x] = *px;
      }
      fftw_execute_dft_r2c(p.forward, plane, spectra_->image[c].get());
    }
  });
  // The correlation summed over the channels: one inverse transform of the summed products.
  fftw_complex* product = spectra_->product.get();
  for (int k = 0; k < kSpectrumCells; ++k) {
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

  // One pass over the scores: the first smallest exact score, and the two smallest lower bounds
  // of the library's scores, to see whether any other place could come out below the best.
  const int cols = kCols - w + 1, rows = kRows - h + 1;
  const double sqrtImage = std::sqrt(static_cast<double>(energy_.back()));
  const double inverseSqrtTempl = 1 / std::sqrt(static_cast<double>(templEnergy_));
  const double* correlation = spectra_->correlation.get();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  double best = kInf, bestBound = 0, lowest = kInf, secondLowest = kInf;
  int bestAt = -1, lowestAt = -1;
  bool exact = true;
  for (int y = 0; y < rows; ++y) {
    const int64_t* top = &energy_[static_cast<size_t>(y) * (kCols + 1)];
    const int64_t* bottom = &energy_[static_cast<size_t>(y + h) * (kCols + 1)];
    const double* corr = correlation + y * kCols;
    for (int x = 0; x < cols; ++x) {
      const int64_t window = bottom[x + w] - bottom[x] - top[x + w] + top[x];
      double score = 1, bound = 0;  // a black window scores exactly 1 in the library
      if (window != 0) {
        // Correlations are sums of products of bytes: never below 0 but for rounding.
        const double c = corr[x] * (1.0 / kCells);
        const int64_t rounded = static_cast<int64_t>(c + 0.5);
        exact &= std::fabs(c - static_cast<double>(rounded)) <= kCorrelationSlack;
        const int64_t squares = window + templEnergy_ - 2 * rounded;
        const double inverseSqrtWindow = 1 / std::sqrt(static_cast<double>(window));
        score = static_cast<double>(squares) * inverseSqrtWindow * inverseSqrtTempl;
        bound = kFloatUnit * (kBoundBase + kBoundPerEnergy * sqrtImage * inverseSqrtWindow);
      }
      const int at = y * cols + x;
      if (score < best) {
        best = score;
        bestBound = bound;
        bestAt = at;
      }
      // The library clamps every score from 1 on to 1.
      const double low = std::min(1.0, score - bound);
      if (low < lowest) {
        secondLowest = lowest;
        lowest = low;
        lowestAt = at;
      } else if (low < secondLowest) {
        secondLowest = low;
      }
    }
  }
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

double TemplateSearch::exactScore(cv::Point location) const {
  CV_Assert(spectra_ && !templ_.empty());
  const int x = location.x, y = location.y, w = templ_.cols, h = templ_.rows;
  auto at = [&](int yy, int xx) { return energy_[static_cast<size_t>(yy) * (kCols + 1) + xx]; };
  const int64_t window = at(y + h, x + w) - at(y + h, x) - at(y, x + w) + at(y, x);
  if (window == 0) return 1;
  const double c = std::nearbyint(spectra_->correlation[y * kCols + x] * (1.0 / kCells));
  const int64_t squares = window + templEnergy_ - 2 * static_cast<int64_t>(c);
  return static_cast<double>(squares) /
         std::sqrt(static_cast<double>(window) * static_cast<double>(templEnergy_));
}

double TemplateSearch::scoreBound(cv::Point location) const {
  CV_Assert(spectra_ && !templ_.empty());
  const int x = location.x, y = location.y, w = templ_.cols, h = templ_.rows;
  auto at = [&](int yy, int xx) { return energy_[static_cast<size_t>(yy) * (kCols + 1) + xx]; };
  const int64_t window = at(y + h, x + w) - at(y + h, x) - at(y, x + w) + at(y, x);
  if (window == 0) return 0;
  return kFloatUnit *
         (kBoundBase + kBoundPerEnergy * std::sqrt(static_cast<double>(energy_.back()) /
                                                   static_cast<double>(window)));
}

}  // namespace target_tracker
