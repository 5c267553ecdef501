// TemplateSearch: a single-precision screen of every place, exact scores where it is in doubt,
// and the decisions they make certain.
#include "tracker/internal/template_search.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <utility>

namespace target_tracker {

namespace {

constexpr int kCols = kLittleCols;
constexpr int kRows = kLittleRows;
constexpr int kChannels = 3;
constexpr int kCells = kCols * kRows;
const double kFloatUnit = std::ldexp(1.0, -24);
// The most multiply-adds spent on exact sums in one search (well under a millisecond); a
// screen that leaves more places in doubt (flat or periodic scenes) leaves the search to the
// plain calls.
constexpr int64_t kExactSumBudget = int64_t{1} << 22;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int64_t kMaxPixelEnergy = kChannels * 255 * 255;

// The block of places that cv::matchTemplate correlates with one DFT when its result is
// `corr` places of a `templ` template: its crossCorr's rule (4.5 template sizes, at least 256
// pixels with the template, grown to the DFT's size). Each block's scores depend only on the
// pixels it covers, so an image of one block, padded with black where the block passes the
// image's edge, gives the same scores for its places.
cv::Size libraryBlock(cv::Size corr, cv::Size templ) {
  const auto side = [](int places, int templSide) {
    const int wanted = std::min(std::max(cvRound(templSide * 4.5), 256 - templSide + 1), places);
    const int dft = std::max(cv::getOptimalDFTSize(wanted + templSide - 1), 2);
    return std::min(dft - templSide + 1, places);
  };
  return cv::Size(side(corr.width, templ.width), side(corr.height, templ.height));
}

// product (+)= the spectrum times the template's conjugate spectrum, frequency by frequency;
// `first` starts the sum.
void addProducts(const float* spectrum, const float* templ, bool first, float* product) {
  int k = 0;
#if CV_SIMD128
  static_assert(kSpectrumCells % 4 == 0, "the products are made four frequencies at a time");
  for (; k + 4 <= kSpectrumCells; k += 4) {
    cv::v_float32x4 re = cv::v_setzero_f32(), im = re;
    if (!first) cv::v_load_deinterleave(product + 2 * k, re, im);
    cv::v_float32x4 aRe, aIm, bRe, bIm;
    cv::v_load_deinterleave(spectrum + 2 * k, aRe, aIm);
    cv::v_load_deinterleave(templ + 2 * k, bRe, bIm);
    re += aRe * bRe + aIm * bIm;
    im += aIm * bRe - aRe * bIm;
    cv::v_store_interleave(product + 2 * k, re, im);
  }
#else
  for (; k < kSpectrumCells; ++k) {
    const float* a = spectrum + 2 * k;
    const float* b = templ + 2 * k;
    const float re = first ? 0.0f : product[2 * k], im = first ? 0.0f : product[2 * k + 1];
    product[2 * k] = re + (a[0] * b[0] + a[1] * b[1]);
    product[2 * k + 1] = im + (a[1] * b[0] - a[0] * b[1]);
  }
#endif
}

// sums += row, column by column.
void addRow(const int32_t* row, int32_t* sums) {
  int x = 0;
#if CV_SIMD128
  for (; x + 4 <= kCols; x += 4) cv::v_store(sums + x, cv::v_load(sums + x) + cv::v_load(row + x));
#endif
  for (; x < kCols; ++x) sums[x] += row[x];
}

// sums += enters - leaves, column by column: the columns' sums one row further down.
void moveRowDown(const int32_t* leaves, const int32_t* enters, int32_t* sums) {
  int x = 0;
#if CV_SIMD128
  for (; x + 4 <= kCols; x += 4)
    cv::v_store(sums + x, cv::v_load(sums + x) + cv::v_load(enters + x) - cv::v_load(leaves + x));
#endif
  for (; x < kCols; ++x) sums[x] += enters[x] - leaves[x];
}

// The energies of a row's windows, w columns wide, from the columns' sums (each at most
// 240 x 3 x 255^2): out[x] = sums[x] + ... + sums[x + w - 1], for x below `cols`, rounded once
// to float. Both take it as the difference of two prefix sums. When every window's energy is
// below 2^31, the prefix sums may wrap around in 32 bits and the differences are still exact.
void narrowWindows(const int32_t* sums, int w, int cols, uint32_t* prefix, float* out) {
  prefix[0] = 0;
  int x = 0;
#if CV_SIMD128
  // Four lanes, each adding those before it; the last one carried into the next four.
  cv::v_uint32x4 carry = cv::v_setzero_u32();
  for (; x + 4 <= kCols; x += 4) {
    cv::v_uint32x4 s = cv::v_reinterpret_as_u32(cv::v_load(sums + x));
    s += cv::v_rotate_left<1>(s);
    s += cv::v_rotate_left<2>(s);
    s += carry;
    cv::v_store(prefix + x + 1, s);
    carry = cv::v_broadcast_element<3>(s);
  }
#endif
  for (; x < kCols; ++x) prefix[x + 1] = prefix[x] + static_cast<uint32_t>(sums[x]);
  x = 0;
#if CV_SIMD128
  for (; x + 4 <= cols; x += 4)
    cv::v_store(out + x, cv::v_cvt_f32(cv::v_reinterpret_as_s32(cv::v_load(prefix + x + w) -
                                                                cv::v_load(prefix + x))));
#endif
  for (; x < cols; ++x)
    out[x] = static_cast<float>(static_cast<int32_t>(prefix[x + w] - prefix[x]));
}

void wideWindows(const int32_t* sums, int w, int cols, double* prefix, float* out) {
  // The whole row's sum is below 2^34: exact in double. Four columns' sums add up within int32.
  prefix[0] = 0;
  int x = 0;
#if CV_SIMD128_64F
  cv::v_float64x2 carry = cv::v_setzero_f64();
  for (; x + 4 <= kCols; x += 4) {
    cv::v_int32x4 s = cv::v_load(sums + x);
    s += cv::v_rotate_left<1>(s);
    s += cv::v_rotate_left<2>(s);
    const cv::v_float64x2 low = cv::v_cvt_f64(s) + carry;
    const cv::v_float64x2 high = cv::v_cvt_f64_high(s) + carry;
    cv::v_store(prefix + x + 1, low);
    cv::v_store(prefix + x + 3, high);
    carry = cv::v_combine_high(high, high);
  }
#endif
  for (; x < kCols; ++x) prefix[x + 1] = prefix[x] + sums[x];
  x = 0;
#if CV_SIMD128_64F
  for (; x + 4 <= cols; x += 4)
    cv::v_store(out + x,
                cv::v_cvt_f32(cv::v_load(prefix + x + w) - cv::v_load(prefix + x),
                              cv::v_load(prefix + x + w + 2) - cv::v_load(prefix + x + 2)));
#endif
  for (; x < cols; ++x) out[x] = static_cast<float>(prefix[x + w] - prefix[x]);
}

// The screen's arithmetic, written once for one float and for four (the bound pass's vector
// form): each operation below is a single IEEE single-precision operation on every lane, in the
// same order, and none is fused into a multiply-add (-ffp-contract=off), so that both forms give
// the same floats and a place rechecked on its own gets the score the pass gave it.
inline float sqrtOf(float x) {
  return std::sqrt(x);
}
inline float maxOf(float a, float b) {
  return std::max(a, b);
}
inline float absOf(float x) {
  return std::fabs(x);
}
#if CV_SIMD128
inline cv::v_float32x4 sqrtOf(const cv::v_float32x4& x) {
  return cv::v_sqrt(x);
}
inline cv::v_float32x4 maxOf(const cv::v_float32x4& a, const cv::v_float32x4& b) {
  return cv::v_max(a, b);
}
inline cv::v_float32x4 absOf(const cv::v_float32x4& x) {
  return cv::v_abs(x);
}
#endif

// What the screen's score takes from the template, and the terms of its bound.
template <typename F>
struct ScreenTerms {
  F templEnergy, inverseSqrtTempl, perCell, one;
};
template <typename F>
struct BoundTerms {
  F base, perScore, perWindow;
};

// The screen's score of a place from the inverse transform's value and the window's energy,
// meaningful when the window is not black; also 1 / sqrt(window), which the bound takes too.
template <typename F>
inline F screenScore(const ScreenTerms<F>& k, const F& correlation, const F& window,
                     F& inverseSqrtWindow) {
  const F c = correlation * k.perCell;
  inverseSqrtWindow = k.one / sqrtOf(maxOf(window, k.one));
  return (window + k.templEnergy - (c + c)) * inverseSqrtWindow * k.inverseSqrtTempl;
}

// How far the library's score may lie from the screen's score `score` (the screen's own bound
// plus the library's).
template <typename F>
inline F placeBound(const BoundTerms<F>& b, const F& score, const F& inverseSqrtWindow) {
  return b.base + b.perWindow * inverseSqrtWindow + b.perScore * absOf(score);
}

}  // namespace

TemplateSearchStats& templateSearchStats() {
  static TemplateSearchStats stats;
  return stats;
}

struct TemplateSearch::Spectra {
  TransformArray templ[kChannels];  // the template's channels' spectra
  // In place: the products summed over the channels, then the correlation.
  TransformArray product;
  std::unique_ptr<float[]> lows;  // per place, the least the library's score can be, a row kCols

  Spectra() {
    for (TransformArray& t : templ) t = newTransformArray();
    product = newTransformArray();
    lows.reset(new float[kCells]);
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
  for (int c = 0; c < kChannels; ++c) {
    float* plane = spectra_->templ[c].get();
    std::fill(plane, plane + kRows * kPaddedCols, 0.0f);
    for (int y = 0; y < templ_.rows; ++y) {
      const uint8_t* px = templ_.ptr<uint8_t>(y) + c;
      for (int x = 0; x < templ_.cols; ++x, px += kChannels) plane[y * kPaddedCols + x] = *px;
    }
    forwardTransform(plane);
  }
}

bool TemplateSearch::search(const TemplateFrame& frame, const cv::Mat& templ,
                            SearchDecision& decision) {
  TemplateSearchStats& stats = templateSearchStats();
  ++stats.searches;
  auto leaveToThePlainCalls = [&] {
    ++stats.fallbacks;
    return false;
  };
  inDoubt_ = false;
  CV_Assert(frame.transformed() && templ.type() == CV_8UC3 && templ.cols <= kCols &&
            templ.rows <= kRows);
  const int w = templ.cols, h = templ.rows;
  // A one-pixel template compares colours, where exact ties are common, and a whole-image one
  // has a single score: neither is worth the bookkeeping.
  if (w * h <= 1 || (w == kCols && h == kRows)) return leaveToThePlainCalls();

  if (!spectra_) spectra_ = std::make_unique<Spectra>();
  takeTemplate(templ);
  // An all-black template scores 1 everywhere by the library's own rule.
  if (templEnergy_ == 0) return leaveToThePlainCalls();

  correlate(frame, kRows - h + 1);
  const Bounds bounds = boundPass(frame.pixelEnergy(), w, h);
  decision = SearchDecision();
  if (bounds.lowest >= kAcceptBelow) return true;  // every score of the library is 0.22 or more

  // The places in doubt: those whose library score could be the least, or below 0.22 when
  // the least could be 0.22 or more. Every other place's library score lies above the least
  // upper bound, so none of them is the library's minimum, nor ties with it.
  double outsideLowest = kInf;  // the least lower bound of the places not in doubt
  if (!findCandidates(w, h, std::min(bounds.upperMost, static_cast<float>(kAcceptBelow)),
                      outsideLowest))
    return leaveToThePlainCalls();
  switch (decide(outsideLowest, decision)) {
    case Verdict::kDecided:
      return true;
    case Verdict::kInDoubt:
      // Only the candidates can hold the library's least score, or tie with it.
      inDoubt_ = true;
      outsideLowest_ = outsideLowest;
      return leaveToThePlainCalls();
    case Verdict::kBoundBroken:
      break;
  }
  return leaveToThePlainCalls();
}

bool TemplateSearch::settleOnOneBlock(const cv::Mat& templ, SearchDecision& decision) {
  if (!std::exchange(inDoubt_, false)) return false;
  CV_Assert(templ.size() == templ_.size() && templ.type() == templ_.type());
  const int w = templ.cols, h = templ.rows;
  const cv::Size corr(kCols - w + 1, kRows - h + 1);
  const cv::Size block = libraryBlock(corr, templ.size());
  // One block for the whole image costs what the plain calls cost.
  if (block == corr) return false;
  const cv::Point first = candidates_.front();
  const cv::Point cell(first.x / block.width, first.y / block.height);
  for (const cv::Point& at : candidates_) {
    if (at.x / block.width != cell.x || at.y / block.height != cell.y) return false;
  }
  const cv::Point origin(cell.x * block.width, cell.y * block.height);
  const cv::Size covered(std::min(block.width, corr.width - origin.x) + w - 1,
                         std::min(block.height, corr.height - origin.y) + h - 1);
  blockImage_.create(block.height + h - 1, block.width + w - 1, CV_8UC3);
  blockImage_.setTo(cv::Scalar::all(0));
  image_(cv::Rect(origin, covered)).copyTo(blockImage_(cv::Rect(cv::Point(), covered)));
  cv::matchTemplate(blockImage_, templ, blockScores_, cv::TM_SQDIFF_NORMED);
  // cv::minMaxLoc's choice: the first least score in row order, as the candidates are.
  float least = std::numeric_limits<float>::infinity();
  cv::Point leastAt;
  for (const cv::Point& at : candidates_) {
    const float score = blockScores_.at<float>(at.y - origin.y, at.x - origin.x);
    if (score < least) {
      least = score;
      leastAt = at;
    }
  }
  const double minValue = least;
  // Every other place scores above its lower bound, so above the least found.
  if (!(outsideLowest_ > minValue)) return false;
  decision = SearchDecision();
  decision.accepted = minValue < kAcceptBelow;
  decision.refresh = minValue > kRefreshAbove;
  decision.matchLevel = static_cast<int32_t>(minValue * 1000);
  decision.location = leastAt;
  ++templateSearchStats().settledOnOneBlock;
  return true;
}

void TemplateSearch::correlate(const TemplateFrame& frame, int placeRows) {
  image_ = frame.littleImage();
  imageEnergy_ = static_cast<double>(frame.energy());
  energyIntegral_.release();
  // The correlation summed over the channels, by one inverse transform of the summed products.
  float* product = spectra_->product.get();
  for (int c = 0; c < kChannels; ++c)
    addProducts(frame.spectrum(c), spectra_->templ[c].get(), c == 0, product);
  inverseTransformColumns(product);
  for (int y = 0; y < placeRows; y += kRowBatch) inverseTransformRows(product, y);
}

TemplateSearch::Bounds TemplateSearch::boundPass(const int32_t* pixelEnergy, int w, int h) {
  // Row by row: the window energies, the least lower bound of the library's score in every
  // place (the bound is the screen's own plus the library's), and the least upper bound. A
  // window's energy is the sum of its columns' sums over its h rows, which follow the window
  // down the image, and along the row a sum of w of them.
  const int cols = kCols - w + 1, rows = kRows - h + 1;
  const ScreenConstants k = screenConstants();
  const ScreenTerms<float> terms{k.templEnergy, k.inverseSqrtTempl, k.perCell, 1.0f};
  const BoundTerms<float> boundTerms{
      static_cast<float>(kFloatUnit * (kBoundBase + kScreenBase)),
      static_cast<float>(kFloatUnit * kScreenPerScore),
      static_cast<float>(kFloatUnit * (kBoundPerEnergy + kScreenPerEnergy)) *
          static_cast<float>(std::sqrt(imageEnergy_))};
#if CV_SIMD128
  const ScreenTerms<cv::v_float32x4> vectorTerms{
      cv::v_setall_f32(terms.templEnergy), cv::v_setall_f32(terms.inverseSqrtTempl),
      cv::v_setall_f32(terms.perCell), cv::v_setall_f32(1)};
  const BoundTerms<cv::v_float32x4> vectorBoundTerms{cv::v_setall_f32(boundTerms.base),
                                                     cv::v_setall_f32(boundTerms.perScore),
                                                     cv::v_setall_f32(boundTerms.perWindow)};
#endif
  const float* product = spectra_->product.get();
  columnSums_.assign(kCols, 0);
  prefix_.resize(kCols + 1);
  narrowPrefix_.resize(kCols + 1);
  windows_.resize(kCols);
  const bool narrow = int64_t{w} * h * kMaxPixelEnergy < (int64_t{1} << 31);
  for (int y = 0; y < h; ++y) addRow(pixelEnergy + y * kCols, columnSums_.data());
  rowLowest_.resize(rows);
  float* lows = spectra_->lows.get();
  Bounds bounds;
  for (int y = 0; y < rows; ++y) {
    const float* windows = windows_.data();
    if (narrow)
      narrowWindows(columnSums_.data(), w, cols, narrowPrefix_.data(), windows_.data());
    else
      wideWindows(columnSums_.data(), w, cols, prefix_.data(), windows_.data());
    const float* corr = product + y * kPaddedCols;
    float* lowRow = lows + y * kCols;
    float rowLowest = 1, rowUpper = 1;
    int x = 0;
#if CV_SIMD128
    {
      const cv::v_float32x4 one = cv::v_setall_f32(1), zero = cv::v_setzero_f32();
      cv::v_float32x4 lowsHere = one, highs = one;
      for (; x + 4 <= cols; x += 4) {
        const cv::v_float32x4 window = cv::v_load(windows + x);
        cv::v_float32x4 inverseSqrtWindow;
        const cv::v_float32x4 score =
            screenScore(vectorTerms, cv::v_load(corr + x), window, inverseSqrtWindow);
        const cv::v_float32x4 bound = placeBound(vectorBoundTerms, score, inverseSqrtWindow);
        const cv::v_float32x4 black = window == zero;
        const cv::v_float32x4 low = cv::v_select(black, one, cv::v_min(one, score - bound));
        lowsHere = cv::v_min(lowsHere, low);
        highs = cv::v_min(highs, cv::v_select(black, one, score + bound));
        cv::v_store(lowRow + x, low);
      }
      rowLowest = cv::v_reduce_min(lowsHere);
      rowUpper = std::min(1.0f, cv::v_reduce_min(highs));
    }
#endif
    for (; x < cols; ++x) {
      const float window = windows[x];
      float inverseSqrtWindow;
      const float score = screenScore(terms, corr[x], window, inverseSqrtWindow);
      const float bound = placeBound(boundTerms, score, inverseSqrtWindow);
      lowRow[x] = window == 0 ? 1.0f : std::min(1.0f, score - bound);
      rowLowest = std::min(rowLowest, lowRow[x]);
      rowUpper = std::min(rowUpper, window == 0 ? 1.0f : score + bound);
    }
    rowLowest_[y] = rowLowest;
    bounds.lowest = std::min(bounds.lowest, rowLowest);
    bounds.upperMost = std::min(bounds.upperMost, rowUpper);
    if (y + 1 < rows)
      moveRowDown(pixelEnergy + y * kCols, pixelEnergy + (y + h) * kCols, columnSums_.data());
  }
  return bounds;
}

bool TemplateSearch::findCandidates(int w, int h, float limit, double& outsideLowest) {
  const int cols = kCols - w + 1, rows = kRows - h + 1;
  const float* lows = spectra_->lows.get();
  candidates_.clear();
  const int64_t sumsPerPlace = int64_t{kChannels} * w * h;
  for (int y = 0; y < rows; ++y) {
    if (rowLowest_[y] > limit) {
      outsideLowest = std::min<double>(outsideLowest, rowLowest_[y]);
      continue;
    }
    for (int x = 0; x < cols; ++x) {
      const float low = lows[y * kCols + x];
      if (low > limit) {
        outsideLowest = std::min<double>(outsideLowest, low);
        continue;
      }
      candidates_.emplace_back(x, y);
      if (static_cast<int64_t>(candidates_.size()) * sumsPerPlace > kExactSumBudget) return false;
    }
  }
  return !candidates_.empty();
}

TemplateSearch::Verdict TemplateSearch::decide(double outsideLowest,
                                               SearchDecision& decision) const {
  // The exact scores of the places in doubt, in row order: the first smallest, and the two
  // smallest lower bounds of the library's scores, to see whether any other place could come
  // out below the best. A screen score outside its bound would mean the bound is wrong: the
  // plain calls decide.
  const ScreenConstants k = screenConstants();
  const float* product = spectra_->product.get();
  double best = kInf, lowestHere = kInf, secondLowest = kInf;
  double bestBound = 0;
  size_t bestAt = 0, lowestAt = 0;
  for (size_t i = 0; i < candidates_.size(); ++i) {
    const cv::Point at = candidates_[i];
    int64_t correlation = 0, windowEnergy = 0;
    exactSums(at, correlation, windowEnergy);
    const double window = static_cast<double>(windowEnergy);
    const double exact = exactScoreOf(static_cast<double>(correlation), window);
    const double screen =
        screenScoreOf(k, product[at.y * kPaddedCols + at.x], static_cast<float>(window));
    if (std::fabs(screen - exact) > screenBoundOf(screen, window)) return Verdict::kBoundBroken;
    // A black window scores exactly 1 with a bound of 0.
    const double bound = scoreBoundOf(window);
    if (exact < best) {
      best = exact;
      bestAt = i;
      bestBound = bound;
    }
    const double low = std::min(1.0, exact - bound);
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
  const double high = best + bestBound;
  const double low = std::max(0.0, best - bestBound);  // the library clamps at 0 too
  const double lowestOther =
      std::min(outsideLowest, lowestAt == bestAt ? secondLowest : lowestHere);
  if (high >= kAcceptBelow || lowestOther <= high) return Verdict::kInDoubt;
  // 1000 x a float is exact in double, so the level is known when both ends truncate alike.
  const double level = std::floor(1000 * low);
  if (1000 * high >= level + 1) return Verdict::kInDoubt;
  if (low <= kRefreshAbove && high > kRefreshAbove) return Verdict::kInDoubt;

  decision.accepted = true;
  decision.refresh = low > kRefreshAbove;
  decision.matchLevel = static_cast<int32_t>(level);
  decision.location = candidates_[bestAt];
  return Verdict::kDecided;
}

TemplateSearch::ScreenConstants TemplateSearch::screenConstants() const {
  return {static_cast<float>(templEnergy_),
          static_cast<float>(1 / std::sqrt(static_cast<double>(templEnergy_))), 1.0f / kCells};
}

float TemplateSearch::screenScoreOf(const ScreenConstants& k, float correlation, float window) {
  const ScreenTerms<float> terms{k.templEnergy, k.inverseSqrtTempl, k.perCell, 1.0f};
  float inverseSqrtWindow;
  const float score = screenScore(terms, correlation, window, inverseSqrtWindow);
  return window == 0 ? 1.0f : score;
}

double TemplateSearch::exactScoreOf(double correlation, double window) const {
  if (window == 0) return 1;
  const double templEnergy = static_cast<double>(templEnergy_);
  return (window + templEnergy - 2 * correlation) / std::sqrt(window) / std::sqrt(templEnergy);
}

double TemplateSearch::scoreBoundOf(double window) const {
  if (window == 0) return 0;
  return kFloatUnit * (kBoundBase + kBoundPerEnergy * std::sqrt(imageEnergy_ / window));
}

double TemplateSearch::screenBoundOf(double screen, double window) const {
  if (window == 0) return 0;
  return kFloatUnit * (kScreenBase + kScreenPerScore * std::fabs(screen) +
                       kScreenPerEnergy * std::sqrt(imageEnergy_ / window));
}

void TemplateSearch::exactSums(cv::Point location, int64_t& correlation,
                               int64_t& windowEnergy) const {
  CV_Assert(!image_.empty() && !templ_.empty());
  // A window's row and the template's row are both 3 x w bytes in a row: one dot product.
  const int rowLength = kChannels * templ_.cols;
  correlation = windowEnergy = 0;
  for (int y = 0; y < templ_.rows; ++y) {
    const uint8_t* a = image_.ptr<uint8_t>(location.y + y) + kChannels * location.x;
    const int16_t* b = &templWords_[static_cast<size_t>(y) * rowLength];
    int32_t rowCorrelation = 0, rowEnergy = 0;  // each at most 960 * 255^2
    int i = 0;
#if CV_SIMD128
    cv::v_int32x4 products = cv::v_setzero_s32(), squares = products;
    for (; i + 8 <= rowLength; i += 8) {
      const cv::v_int16x8 words = cv::v_reinterpret_as_s16(cv::v_load_expand(a + i));
      products += cv::v_dotprod(words, cv::v_load(b + i));
      squares += cv::v_dotprod(words, words);
    }
    rowCorrelation = cv::v_reduce_sum(products);
    rowEnergy = cv::v_reduce_sum(squares);
#endif
    for (; i < rowLength; ++i) {
      rowCorrelation += a[i] * b[i];
      rowEnergy += a[i] * a[i];
    }
    correlation += rowCorrelation;
    windowEnergy += rowEnergy;
  }
}

double TemplateSearch::windowEnergy(cv::Point location) {
  CV_Assert(spectra_ && !templ_.empty() && !image_.empty());
  if (energyIntegral_.empty()) {
    cv::Mat sums;
    cv::integral(image_, sums, energyIntegral_, CV_32S, CV_64F);
  }
  const int x = location.x, y = location.y, w = templ_.cols, h = templ_.rows;
  const cv::Vec3d total =
      energyIntegral_.at<cv::Vec3d>(y + h, x + w) - energyIntegral_.at<cv::Vec3d>(y + h, x) -
      energyIntegral_.at<cv::Vec3d>(y, x + w) + energyIntegral_.at<cv::Vec3d>(y, x);
  return total[0] + total[1] + total[2];
}

double TemplateSearch::TEST_exactScore(cv::Point location) const {
  int64_t correlation = 0, window = 0;
  exactSums(location, correlation, window);
  return exactScoreOf(static_cast<double>(correlation), static_cast<double>(window));
}

double TemplateSearch::TEST_scoreBound(cv::Point location) {
  return scoreBoundOf(windowEnergy(location));
}

double TemplateSearch::TEST_screenScore(cv::Point location) {
  CV_Assert(spectra_);
  return screenScoreOf(screenConstants(), spectra_->product[location.y * kPaddedCols + location.x],
                       static_cast<float>(windowEnergy(location)));
}

double TemplateSearch::TEST_lowerBound(cv::Point location) const {
  CV_Assert(spectra_);
  return spectra_->lows[location.y * kCols + location.x];
}

double TemplateSearch::TEST_screenBound(cv::Point location) {
  return screenBoundOf(TEST_screenScore(location), windowEnergy(location));
}

}  // namespace target_tracker
