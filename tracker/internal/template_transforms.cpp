// The template search's transforms: FFTW's plans for one 320x240 size, made once.
#include "tracker/internal/template_transforms.h"

#include <fftw3.h>

#include <cstdlib>

namespace target_tracker {

namespace {

// The in-place plans of every search: the image size never changes. Executing a plan on new
// arrays of the same alignment is thread-safe and takes no lock. The inverse runs as its two
// halves: the columns' transforms, then the rows' in batches of kRowBatch.
struct Plans {
  fftwf_plan forward;
  fftwf_plan inverseColumns;
  fftwf_plan inverseRows;
  bool fromWisdom;
};

Plans makePlans(unsigned flags) {
  TransformArray scratch = newTransformArray();
  float* real = scratch.get();
  auto* spectrum = reinterpret_cast<fftwf_complex*>(real);
  const int columnLength[] = {kTransformRows}, rowLength[] = {kTransformCols};
  return {fftwf_plan_dft_r2c_2d(kTransformRows, kTransformCols, real, spectrum, flags),
          fftwf_plan_many_dft(1, columnLength, kSpectrumCols, spectrum, nullptr, kSpectrumCols, 1,
                              spectrum, nullptr, kSpectrumCols, 1, FFTW_BACKWARD, flags),
          fftwf_plan_many_dft_c2r(1, rowLength, kRowBatch, spectrum, nullptr, 1, kSpectrumCols,
                                  real, nullptr, 1, kPaddedCols, flags),
          false};
}

void destroyPlans(const Plans& p) {
  for (fftwf_plan plan : {p.forward, p.inverseColumns, p.inverseRows})
    if (plan != nullptr) fftwf_destroy_plan(plan);
}

// Measured plans run about half again as fast as estimated ones, but measuring them costs about
// a second of every process. The build plans them once and compiles FFTW's wisdom in; made
// from it, or estimated where it does not apply (another CPU, another FFTW), a plan costs
// nothing to make. FFTW's planner is not thread-safe against a host planning on another thread:
// its lock is switched on before the plans are made.
const Plans& plans() {
  static const Plans made = [] {
    fftwf_make_planner_thread_safe();
    fftwf_import_wisdom_from_string(kTemplateSearchWisdom);
    Plans p = makePlans(FFTW_ESTIMATE | FFTW_WISDOM_ONLY);
    p.fromWisdom = p.forward != nullptr && p.inverseColumns != nullptr && p.inverseRows != nullptr;
    if (!p.fromWisdom) {
      destroyPlans(p);
      p = makePlans(FFTW_ESTIMATE);
    }
    return p;
  }();
  return made;
}

}  // namespace

void FftwFree::operator()(float* p) const {
  fftwf_free(p);
}

TransformArray newTransformArray() {
  return TransformArray(fftwf_alloc_real(kTransformRows * kPaddedCols));
}

void forwardTransform(float* array) {
  fftwf_execute_dft_r2c(plans().forward, array, reinterpret_cast<fftwf_complex*>(array));
}

void inverseTransformColumns(float* array) {
  auto* spectrum = reinterpret_cast<fftwf_complex*>(array);
  fftwf_execute_dft(plans().inverseColumns, spectrum, spectrum);
}

void inverseTransformRows(float* array, int firstRow) {
  auto* spectrum = reinterpret_cast<fftwf_complex*>(array);
  fftwf_execute_dft_c2r(plans().inverseRows, spectrum + firstRow * kSpectrumCols,
                        array + firstRow * kPaddedCols);
}

bool templateSearchPlansFromWisdom() {
  return plans().fromWisdom;
}

std::string planTemplateSearchWisdom(unsigned flags) {
  fftwf_forget_wisdom();
  const Plans p = makePlans(flags);
  destroyPlans(p);
  char* text = fftwf_export_wisdom_to_string();
  std::string wisdom = text != nullptr ? text : "";
  std::free(text);
  fftwf_forget_wisdom();
  return wisdom;
}

}  // namespace target_tracker
