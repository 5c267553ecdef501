// Template stage. TemplateSearch: the search of a 320x240 image for a template, decided without
// cv::matchTemplate whenever that is safe. What it takes from the image alone comes prepared in a
// TemplateFrame (template_frame.h), the template's side is done here.
//
// cv::matchTemplate(TM_SQDIFF_NORMED) correlates in single precision through its DFT, so its
// float scores carry rounding error; the stage's decisions (accept below 0.22, refresh above
// 0.18, the truncated 1000 x score, the first minimum in row order) are those of that float
// result. Here a single-precision FFT screens every place, with a bound on its own error; the
// few places that the screen leaves in doubt get their exact score (the correlation summed in
// integers, with the window's energy), and the library's float score lies
// within a second bound of it. The search is decided here only when every decision comes out
// the same anywhere within the bounds; otherwise the caller runs the plain calls. Both bounds
// are measured, with a wide margin (tests/tracker check the margins).
#ifndef TARGET_TRACKER_TRACKER_INTERNAL_TEMPLATE_SEARCH_H_
#define TARGET_TRACKER_TRACKER_INTERNAL_TEMPLATE_SEARCH_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <vector>

#include "tracker/internal/template_frame.h"
#include "tracker/internal/template_limits.h"

namespace target_tracker {

// How often the fast search decided and how often it left the decision to cv::matchTemplate, and
// how often the stage found no frame side prepared, over the whole process (all trackers, all
// threads).
struct TemplateSearchStats {
  std::atomic<uint64_t> searches{0};   // searches that reached the fast search
  std::atomic<uint64_t> fallbacks{0};  // of those, the ones cv::matchTemplate decided
  // Of those, the ones its scores on one block of its own decided (settleOnOneBlock).
  std::atomic<uint64_t> settledOnOneBlock{0};
  // Stages that made their frame's side themselves, none having been prepared for them.
  std::atomic<uint64_t> frameSidesMade{0};
};
TemplateSearchStats& templateSearchStats();

// What the search decided, in the terms of the plain calls: the min score's place, whether it
// is below kAcceptBelow and above kRefreshAbove, and its truncated 1000 x value.
struct SearchDecision {
  bool accepted = false;
  bool refresh = false;
  int32_t matchLevel = 0;  // only when accepted
  cv::Point location;      // only when accepted
};

// Lifetime and threads: keeps a header on the last searched reduction (its pixels shared, not
// copied) and a copy of the last template; one search at a time per object. A search only reads
// its TemplateFrame.
class TemplateSearch {
 public:
  // The score of the plain calls lies within kBoundBase + kBoundPerEnergy * sqrt(E / W) units
  // of 2^-24 of the exact score, E being the energy (sum of squares) of the whole image and W
  // that of the window. The worst measured (400 varied searches, dark windows in bright images
  // the worst) is 0.21 of it; tests/tracker check a margin of 4.
  static constexpr double kBoundBase = 32;
  static constexpr double kBoundPerEnergy = 16;
  // The screen's score lies within kScreenBase + kScreenPerScore * s + kScreenPerEnergy *
  // sqrt(E / W) units of 2^-24 of the exact score, s being the screen's score. Its own
  // transforms round like the library's, and its score adds a few roundings of its own in
  // proportion to the score; tests/tracker check a margin of 4.
  static constexpr double kScreenBase = 32;
  static constexpr double kScreenPerScore = 16;
  static constexpr double kScreenPerEnergy = 16;

  // The stage's reduction of the template, kept from search to search: a new buffer on every
  // call would cost page faults.
  cv::Mat littleTempl;

  TemplateSearch();
  // A copy starts with nothing kept: the buffers are large and cheap to rebuild.
  TemplateSearch(const TemplateSearch&);
  TemplateSearch& operator=(const TemplateSearch&);
  ~TemplateSearch();

  // Searches the reduction that `frame` holds (transformed, so 8UC3) for `templ` (8UC3, at most
  // 320x240). True with `decision` filled when the result is certain to be that of
  // cv::matchTemplate and cv::minMaxLoc on frame.littleImage(); false when the caller must ask
  // them. The template's spectrum is kept until the template changes.
  bool search(const TemplateFrame& frame, const cv::Mat& templ, SearchDecision& decision);

  // After a search() that returned false because its few places in doubt were too close to
  // tell apart (not for any other reason), with its frame unchanged: decides from
  // cv::matchTemplate's own scores at those places, made on the one block of its DFT that holds
  // them all (about 60 % of the whole call), as the plain calls would. False when they lie in
  // more than one block or the image is one block: the caller then asks the plain calls.
  bool settleOnOneBlock(const cv::Mat& templ, SearchDecision& decision);

  // For the tests only, after a search that got as far as the scores (every one that was not
  // refused outright), while its frame is unchanged: at `location` of cv::matchTemplate's
  // result, the exact score, how far the library's float score may lie from it, and the
  // screen's score and how far it may lie from the exact one.
  double TEST_exactScore(cv::Point location) const;
  double TEST_scoreBound(cv::Point location);
  double TEST_screenScore(cv::Point location);
  double TEST_screenBound(cv::Point location);
  // The least the library's score at `location` can be, as the search found it.
  double TEST_lowerBound(cv::Point location) const;

 private:
  struct Spectra;
  // What the screen's score takes from the template, as floats.
  struct ScreenConstants {
    float templEnergy, inverseSqrtTempl, perCell;
  };
  // The least and the least upper bound of the library's scores over every place, as the bound
  // pass finds them.
  struct Bounds {
    float lowest = 1, upperMost = 1;
  };

  // The search's phases, in their order: the frame's correlation with the template left in the
  // product array for the first `placeRows` rows of places; the bound pass over every place of
  // a w x h template, from the frame's pixel energies;
  // the places it leaves in doubt (false when they are too many to settle); the decision from
  // their exact scores (false when the plain calls must decide).
  void correlate(const TemplateFrame& frame, int placeRows);
  Bounds boundPass(const int32_t* pixelEnergy, int w, int h);
  bool findCandidates(int w, int h, float limit, double& outsideLowest);
  enum class Verdict { kDecided, kInDoubt, kBoundBroken };
  Verdict decide(double outsideLowest, SearchDecision& decision) const;

  void takeTemplate(const cv::Mat& templ);
  ScreenConstants screenConstants() const;
  // The screen's score from the inverse transform's value and the window's energy, rounded as
  // the bound pass rounds it.
  static float screenScoreOf(const ScreenConstants& k, float correlation, float window);
  double exactScoreOf(double correlation, double window) const;
  double scoreBoundOf(double window) const;
  double screenBoundOf(double screen, double window) const;
  // The window at `location`: its correlation with the template and its energy, summed in
  // integers.
  void exactSums(cv::Point location, int64_t& correlation, int64_t& windowEnergy) const;
  // The same energy from an integral image made on the first call after a search, for the
  // TEST_ probes: the tests ask for every place.
  double windowEnergy(cv::Point location);

  std::unique_ptr<Spectra> spectra_;
  cv::Mat image_;                    // a header on the last searched image, for the exact sums
  cv::Mat templ_;                    // the template whose spectrum is kept
  std::vector<int16_t> templWords_;  // its bytes widened, row after row, for the exact sums
  int64_t templEnergy_ = 0;
  double imageEnergy_ = 0;              // of the last searched image, exact
  cv::Mat energyIntegral_;              // of its squared channels, for the TEST_ probes
  std::vector<int32_t> columnSums_;     // per column, the energy of the window's h rows
  std::vector<double> prefix_;          // their prefix sums along the row, for wide windows
  std::vector<uint32_t> narrowPrefix_;  // the same in 32 bits, for narrow ones
  std::vector<float> windows_;          // the energies of a row's windows
  std::vector<float> rowLowest_;        // per row of places, the least lower bound
  std::vector<cv::Point> candidates_;   // the places the screen leaves in doubt
  // The last search left its candidates in doubt, every other place scoring above
  // outsideLowest_; for settleOnOneBlock, with its image and scores.
  bool inDoubt_ = false;
  double outsideLowest_ = 0;
  cv::Mat blockImage_, blockScores_;
};

}  // namespace target_tracker

#endif  // TARGET_TRACKER_TRACKER_INTERNAL_TEMPLATE_SEARCH_H_
