// _cycle_timing: the library's tracking cycle timed in a C++ loop over numpy frames, for
// bench/python_cycle.py to set beside the same cycles called one by one from Python, in the
// same process on the same buffers. Not installed.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

#include "tracker/target_tracker.h"
#include "tracker/tracking_cycle.h"

namespace py = pybind11;

namespace {

// A fresh tracker, a first cycle on order[0], then `iterations` timed cycles on order[1],
// order[2], ... round the list: milliseconds per timed cycle.
double msPerCycle(const py::list& order, int32_t stages, int64_t iterations) {
  std::vector<py::array_t<uint8_t, py::array::c_style>> arrays;
  std::vector<cv::Mat> frames;
  for (const py::handle& item : order) {
    auto array = py::array_t<uint8_t, py::array::c_style>::ensure(item);
    if (!array || array.ndim() != 3 || array.shape(2) != 3)
      throw py::value_error("frames must be C-contiguous uint8 arrays (height, width, 3)");
    frames.emplace_back(static_cast<int>(array.shape(0)), static_cast<int>(array.shape(1)), CV_8UC3,
                        array.mutable_data());
    arrays.push_back(std::move(array));
  }
  if (frames.empty() || iterations < 1) throw py::value_error("need frames and iterations");

  py::gil_scoped_release release;
  TargetTracker tracker(stages);
  target_tracker::runTrackingCycle(tracker, frames[0]);
  const auto start = std::chrono::steady_clock::now();
  for (int64_t step = 1; step <= iterations; ++step)
    target_tracker::runTrackingCycle(tracker, frames[step % frames.size()]);
  const std::chrono::duration<double, std::milli> elapsed =
      std::chrono::steady_clock::now() - start;
  return elapsed.count() / static_cast<double>(iterations);
}

}  // namespace

PYBIND11_MODULE(_cycle_timing, m) {
  m.doc() = "The C++ tracking cycle timed in a loop, for bench/python_cycle.py.";
  m.def("ms_per_cycle", &msPerCycle, py::arg("order"), py::arg("stages"), py::arg("iterations"),
        "A fresh tracker, a first cycle on order[0], then `iterations` timed cycles on\n"
        "order[1], order[2], ... round the list: milliseconds per timed cycle.");
}
