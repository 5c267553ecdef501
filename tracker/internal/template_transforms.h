// Template stage. The search's Fourier transforms of a 320x240 plane: FFTW's single-precision
// plans, made once per process, and the arrays they run on; shared by the frame's side of a
// search (template_frame.h) and its template's side (template_search.h).
//
// Thread safety: the plans are made at the first call that needs them, under C++'s lock for a
// local static and with FFTW's planner lock switched on (tracker/target_tracker.h says what a
// host must do). Running a transform takes no lock: any number of threads may transform
// distinct arrays at once.
#ifndef TARGET_TRACKER_TRACKER_INTERNAL_TEMPLATE_TRANSFORMS_H_
#define TARGET_TRACKER_TRACKER_INTERNAL_TEMPLATE_TRANSFORMS_H_

#include <memory>
#include <string>

#include "tracker/internal/template_limits.h"

namespace target_tracker {

constexpr int kTransformCols = kLittleCols;
constexpr int kTransformRows = kLittleRows;
// A real row's spectrum: its first kSpectrumCols frequencies (the rest are their conjugates).
constexpr int kSpectrumCols = kTransformCols / 2 + 1;
constexpr int kSpectrumCells = kTransformRows * kSpectrumCols;
// A row of an in-place transform: the real row and room for its spectrum's last frequency.
constexpr int kPaddedCols = 2 * kSpectrumCols;
// The inverse's rows are transformed in batches of this many (so that the search can stop at its
// last row of scores); 8 rows are a multiple of 32 bytes, so each batch starts as aligned as
// the array.
constexpr int kRowBatch = 8;
static_assert(kTransformRows % kRowBatch == 0, "the last batch ends at the last row");

struct FftwFree {
  void operator()(float* p) const;
};
// An array of kTransformRows x kPaddedCols floats, aligned as FFTW's plans need: a real plane
// (kPaddedCols to a row, the last two unused), or in place its spectrum (kSpectrumCols complex
// values to a row, real and imaginary parts side by side).
using TransformArray = std::unique_ptr<float[], FftwFree>;
TransformArray newTransformArray();

// In place: the real plane in `array` becomes its spectrum.
void forwardTransform(float* array);
// In place, the inverse of forwardTransform (unscaled) in two halves: first the columns of the
// whole spectrum, then kRowBatch of its rows from `firstRow` (a multiple of kRowBatch) into
// the real plane's same rows.
void inverseTransformColumns(float* array);
void inverseTransformRows(float* array, int firstRow);

// FFTW's wisdom for these transforms, made when the library was built (empty when the build
// made none), as fftwf_import_wisdom_from_string takes it. Imported, with the plans made from
// it, by the first transform; other FFTW plans of the process may use it too.
extern const char kTemplateSearchWisdom[];

// Whether the plans came from that wisdom rather than from FFTW's estimate. Makes the plans, as
// the first transform does, if none has.
bool templateSearchPlansFromWisdom();

// For the build: plans the transforms with FFTW's `flags` (FFTW_PATIENT, say) from no wisdom and
// returns the wisdom they made. Forgets the process's wisdom before and after; not safe while
// another thread uses FFTW's planner.
std::string planTemplateSearchWisdom(unsigned flags);

}  // namespace target_tracker

#endif  // TARGET_TRACKER_TRACKER_INTERNAL_TEMPLATE_TRANSFORMS_H_
