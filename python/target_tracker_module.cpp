// The extension target_tracker._target_tracker: TargetTracker for Python, with snake_case names,
// working on the numpy frames that cv2 gives. The package's __init__.py re-exports it.
//
// Operations run without the GIL. A per-tracker busy flag turns a second thread's call on a
// tracker that is inside an operation into RuntimeError instead of a data race on its images.
//
// Every method takes `self` as a plain handle and reaches the tracker through liveTracker():
// pybind11 hands a typed `self` to a method even when the object came from
// TargetTracker.__new__ alone, as raw memory that no constructor ever ran on.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <opencv2/core.hpp>
#include <string>

#include "tracker/target_tracker.h"
#include "tracker/tracking_cycle.h"
#include "tracker/version.h"

namespace py = pybind11;

namespace {

const char kExpectedFrame[] =
    "a numpy.ndarray of dtype uint8 and shape (height, width, 3), BGR as cv2 gives it";

struct PyTracker {
  explicit PyTracker(int32_t stages) : tracker(stages) {}

  TargetTracker tracker;
  std::atomic<bool> busy{false};
};

std::string typeName(py::handle object) {
  return py::str(py::type::handle_of(object).attr("__name__"));
}

// The C++ side of `self`, found without constructing anything: holder_constructed() is what
// pybind11 itself sets once a constructor has run.
py::detail::value_and_holder valueAndHolder(py::handle self) {
  if (!py::isinstance<PyTracker>(self)) {
    throw py::type_error("self must be a TargetTracker, got " + typeName(self));
  }
  return reinterpret_cast<py::detail::instance*>(self.ptr())
      ->get_value_and_holder(py::detail::get_type_info(typeid(PyTracker)));
}

PyTracker& liveTracker(py::handle self) {
  py::detail::value_and_holder v_h = valueAndHolder(self);
  if (!v_h.holder_constructed()) {
    throw py::type_error(
        "this TargetTracker was never initialised: TargetTracker.__new__ was called without "
        "__init__; create trackers with TargetTracker(stages)");
  }
  return *v_h.value_ptr<PyTracker>();
}

// Python's own rules for an int argument (anything with __index__, no float, no str), then the
// range of the tracker's 32-bit signed fields.
int32_t int32Value(py::handle value, const char* name) {
  if (!PyIndex_Check(value.ptr())) {
    throw py::type_error(std::string(name) + " must be an int, got " + typeName(value));
  }
  const py::object number = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!number) throw py::error_already_set();
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0 || n < INT32_MIN || n > INT32_MAX) {
    const std::string message = std::string(name) +
                                " must be a 32-bit signed integer, -2147483648 to 2147483647, "
                                "got " +
                                std::string(py::str(number));
    PyErr_SetString(PyExc_OverflowError, message.c_str());
    throw py::error_already_set();
  }
  return static_cast<int32_t>(n);
}

// Holds a tracker for the length of one call.
class Use {
 public:
  explicit Use(py::handle self) : self_(liveTracker(self)) {
    bool expected = false;
    if (!self_.busy.compare_exchange_strong(expected, true)) {
      throw std::runtime_error(
          "this TargetTracker is in use by another thread: give each thread its own tracker");
    }
  }
  ~Use() { self_.busy.store(false); }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  TargetTracker& tracker() { return self_.tracker; }

 private:
  PyTracker& self_;
};

// __init__ of a new object constructs the tracker as pybind11's own constructors do (value,
// then holder and registration); __init__ of a live tracker makes it a fresh one, as Python
// objects re-initialise, so that the object is never left half-built.
void initialise(py::handle self, py::handle stagesValue) {
  const int32_t stages = int32Value(stagesValue, "stages");
  py::detail::value_and_holder v_h = valueAndHolder(self);
  if (v_h.holder_constructed()) {
    Use use(self);
    use.tracker() = TargetTracker(stages);
    return;
  }
  v_h.value_ptr() = new PyTracker(stages);
  v_h.type->init_instance(v_h.inst, nullptr);
}

// pybind11 takes any function named __init__ for a constructor and, on an object that it has
// already built, returns without calling it. initialise() builds and rebuilds the tracker
// itself, so its __init__ is made an ordinary method that runs on every call.
void runOnEveryCall(py::handle method) {
  const py::handle function = py::detail::get_function(method);
  const auto record = py::reinterpret_borrow<py::capsule>(PyCFunction_GET_SELF(function.ptr()));
  if (!py::detail::is_function_record_capsule(record)) {
    throw std::logic_error("TargetTracker.__init__ is not a pybind11 function");
  }
  record.get_pointer<py::detail::function_record>()->is_constructor = false;
}

std::string shapeText(const py::array& array) {
  std::string text = "(";
  for (py::ssize_t i = 0; i < array.ndim(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(array.shape(i));
  }
  return text + (array.ndim() == 1 ? ",)" : ")");
}

// A frame as the library takes it. `array` keeps the pixels alive (and unresizable) while
// `image`, a header on them, is used without the GIL.
struct Frame {
  py::array array;
  cv::Mat image;
};

Frame frameFromPython(const py::object& object) {
  if (!py::isinstance<py::array>(object)) {
    throw py::type_error(std::string("frame must be ") + kExpectedFrame + ", got " +
                         std::string(py::str(py::type::handle_of(object).attr("__name__"))));
  }
  Frame frame{py::reinterpret_borrow<py::array>(object), {}};
  const py::dtype dtype = frame.array.dtype();
  if (dtype.kind() != 'u' || dtype.itemsize() != 1) {
    throw py::type_error(std::string("frame must be ") + kExpectedFrame + ", got dtype " +
                         std::string(py::str(py::handle(dtype))));
  }
  if (frame.array.ndim() != 3 || frame.array.shape(2) != 3) {
    throw py::value_error(std::string("frame must be ") + kExpectedFrame + ", got shape " +
                          shapeText(frame.array));
  }
  const py::ssize_t rows = frame.array.shape(0), cols = frame.array.shape(1);
  if (rows == 0 || cols == 0) {
    throw py::value_error(std::string("frame must have at least one pixel (") + kExpectedFrame +
                          "), got shape " + shapeText(frame.array));
  }
  if (rows > INT_MAX || cols > INT_MAX) {
    throw py::value_error(std::string("frame sides must be below 2^31 (") + kExpectedFrame +
                          "), got shape " + shapeText(frame.array));
  }

  // Pixels packed within each row (a C-contiguous array or a crop of one) take a header on
  // the caller's buffer: setFrame deep-copies them anyway. Anything else (a step between
  // columns, reversed or broadcast axes, Fortran order) is made contiguous first.
  const py::ssize_t* strides = frame.array.strides();
  const bool contiguous = (frame.array.flags() & py::array::c_style) != 0;
  const bool packedRows = strides[2] == 1 && strides[1] == 3 && strides[0] >= 3 * cols;
  if (!contiguous && !packedRows) {
    frame.array = py::module_::import("numpy").attr("ascontiguousarray")(frame.array);
  }
  void* data = const_cast<void*>(frame.array.data());
  frame.image = contiguous || !packedRows
                    ? cv::Mat(static_cast<int>(rows), static_cast<int>(cols), CV_8UC3, data)
                    : cv::Mat(static_cast<int>(rows), static_cast<int>(cols), CV_8UC3, data,
                              static_cast<size_t>(strides[0]));
  return frame;
}

// A copy the caller owns: (rows, cols) for one channel, (rows, cols, channels) otherwise.
py::object arrayFromMat(const cv::Mat& image) {
  if (image.data == nullptr) return py::none();
  if (image.depth() != CV_8U) throw std::runtime_error("tracker image is not 8-bit");
  py::array_t<uint8_t> array =
      image.channels() == 1 ? py::array_t<uint8_t>({image.rows, image.cols})
                            : py::array_t<uint8_t>({image.rows, image.cols, image.channels()});
  const size_t rowBytes = static_cast<size_t>(image.cols) * image.elemSize();
  uint8_t* out = array.mutable_data();
  for (int y = 0; y < image.rows; ++y) std::memcpy(out + y * rowBytes, image.ptr(y), rowBytes);
  return std::move(array);
}

py::tuple rectTuple(const cv::Rect& rect) {
  return py::make_tuple(rect.x, rect.y, rect.width, rect.height);
}

// Runs `operation` on the tracker without the GIL.
template <typename Operation>
void withoutGil(py::handle self, Operation operation) {
  Use use(self);
  py::gil_scoped_release release;
  operation(use.tracker());
}

// An assignment of an int field of the tracker with the GIL held.
auto assigning(int32_t TargetTracker::*field, const char* name) {
  return [field, name](py::handle self, py::handle value) {
    const int32_t n = int32Value(value, name);
    Use use(self);
    use.tracker().*field = n;
  };
}

// A read of the tracker with the GIL held.
template <typename Read>
auto reading(Read read) {
  return [read](py::handle self) {
    Use use(self);
    return read(static_cast<const TargetTracker&>(use.tracker()));
  };
}

// The package's own docstring (target_tracker/__init__.py) carries the example.
const char kModuleDoc[] =
    "The compiled part of the package target_tracker; import target_tracker, not this module.";

const char kClassDoc[] = R"doc(The tracker's record: frames, working images, template and target.

TargetTracker(stages=STAGE_MOTION)

stages is the set of enabled stages: STAGE_MOTION (the built-in value) or
STAGE_MOTION | STAGE_MATCH, which also runs the template stage in cycles where
the motion stage did not acquire the target.

Feed every frame of a video to run_cycle(), then read status, target_rect,
match_level and templ. The cycle's steps are also there one by one: set_frame,
detect_motion, track_by_template, advance_history.

Frames are numpy arrays of dtype uint8 and shape (height, width, 3) in BGR
order, as cv2.VideoCapture.read() gives them; any strides, read-only or not.
Other objects raise TypeError (not an array, another dtype) or ValueError
(another shape, no pixels), and leave the tracker as it was.

status, stages and the constructor's stages take 32-bit signed integers: a
value outside raises OverflowError, one that is not an int TypeError. Called
again on a tracker, __init__ makes it a fresh one. An object that __init__
never ran on (TargetTracker.__new__ alone) raises TypeError from every method.

Operations release the GIL, so trackers in different threads run in parallel.
One tracker is not to be shared between threads: a call on a tracker that
another thread is using raises RuntimeError.)doc";

}  // namespace

PYBIND11_MODULE(_target_tracker, m) {
  // Signatures are written into the docstrings by hand, with the frame's real type.
  py::options options;
  options.disable_function_signatures();

  m.doc() = kModuleDoc;
  m.attr("__version__") = TARGET_TRACKER_VERSION;
  m.attr("STATUS_DETECTED") = TargetTracker::STATUS_DETECTED;
  m.attr("STATUS_MATCHED") = TargetTracker::STATUS_MATCHED;
  m.attr("STAGE_MOTION") = TargetTracker::STAGE_MOTION;
  m.attr("STAGE_MATCH") = TargetTracker::STAGE_MATCH;

  py::class_<PyTracker> cls(m, "TargetTracker", kClassDoc);
  cls.attr("STATUS_DETECTED") = TargetTracker::STATUS_DETECTED;
  cls.attr("STATUS_MATCHED") = TargetTracker::STATUS_MATCHED;
  cls.attr("STAGE_MOTION") = TargetTracker::STAGE_MOTION;
  cls.attr("STAGE_MATCH") = TargetTracker::STAGE_MATCH;

  cls.def("__init__", &initialise, py::arg("stages") = TargetTracker::STAGE_MOTION,
          "__init__(self, stages: int = STAGE_MOTION) -> None\n\n"
          "A tracker with no frame yet, status 0, and the given enabled stages.\n"
          "Called again on a tracker, it makes it a fresh one: every frame, image,\n"
          "template and field is dropped, as in TargetTracker(stages). A stages\n"
          "that is not an int raises TypeError, one outside 32 bits OverflowError,\n"
          "and either leaves the tracker as it was.");
  runOnEveryCall(cls.attr("__init__"));

  cls.def(
      "run_cycle",
      [](py::handle self, const py::object& image) {
        liveTracker(self);  // a tracker that is not there is told before a bad frame
        const Frame frame = frameFromPython(image);
        withoutGil(self,
                   [&](TargetTracker& t) { target_tracker::runTrackingCycle(t, frame.image); });
      },
      py::arg("frame"),
      "run_cycle(self, frame: numpy.ndarray) -> None\n\n"
      "One tracking cycle on the next frame of the video: set_frame(frame),\n"
      "detect_motion(), track_by_template() unless the motion stage acquired the\n"
      "target (STATUS_DETECTED), advance_history(). The frame is only read.");
  cls.def(
      "set_frame",
      [](py::handle self, const py::object& image) {
        liveTracker(self);  // a tracker that is not there is told before a bad frame
        const Frame frame = frameFromPython(image);
        withoutGil(self, [&](TargetTracker& t) { t.setFrame(frame.image); });
      },
      py::arg("frame"),
      "set_frame(self, frame: numpy.ndarray) -> None\n\n"
      "Copies the frame into the tracker as the current frame; the array is not\n"
      "kept, so the caller may draw into it afterwards.");
  cls.def(
      "detect_motion",
      [](py::handle self) { withoutGil(self, [](TargetTracker& t) { t.detectMotion(); }); },
      "detect_motion(self) -> None\n\n"
      "The motion stage: compares the current frame with the previous one (needs\n"
      "STAGE_MOTION and a previous frame of the same size, else changes nothing).\n"
      "Writes motion_mask and density; on acceptance of the moving blob sets\n"
      "STATUS_DETECTED, clears STATUS_MATCHED and writes target_rect, last_rect,\n"
      "templ and templ_size; on rejection clears STATUS_DETECTED and sets\n"
      "target_rect to a zero-size rectangle at the corner of last_rect.");
  cls.def(
      "track_by_template",
      [](py::handle self) { withoutGil(self, [](TargetTracker& t) { t.trackByTemplate(); }); },
      "track_by_template(self) -> None\n\n"
      "The template stage (needs STAGE_MATCH and a template, else changes nothing):\n"
      "searches a 320x240 reduction of the current frame for the halved template,\n"
      "sets or clears STATUS_MATCHED, writes match_level, and on a match writes\n"
      "target_rect and may refresh templ. A cycle calls it only when\n"
      "STATUS_DETECTED is clear.");
  cls.def(
      "advance_history",
      [](py::handle self) { withoutGil(self, [](TargetTracker& t) { t.advanceHistory(); }); },
      "advance_history(self) -> None\n\n"
      "Makes a copy of the current frame the previous frame of the next cycle;\n"
      "does nothing before the first set_frame.");

  cls.def_property("status", reading([](const TargetTracker& t) { return t.status; }),
                   assigning(&TargetTracker::status, "status"),
                   "What the stages found in the current frame: 0 (no target), STATUS_DETECTED\n"
                   "(the motion stage acquired it) or STATUS_MATCHED (the template stage\n"
                   "follows it). Assigning 0 forgets the target, as Backspace does in the live\n"
                   "program: the next cycles take the next plausible moving object wherever it\n"
                   "is; every other field keeps its value. A 32-bit signed integer: a value\n"
                   "outside raises OverflowError.");
  cls.def_property("stages", reading([](const TargetTracker& t) { return t.stages; }),
                   assigning(&TargetTracker::stages, "stages"),
                   "The enabled stages: STAGE_MOTION, optionally | STAGE_MATCH. A 32-bit signed\n"
                   "integer: a value outside raises OverflowError.");
  cls.def_property_readonly(
      "match_level", reading([](const TargetTracker& t) { return t.matchLevel; }),
      "Confidence of the last template search: 1000 x its score when accepted,\n"
      "999 after a rejection; 0 until the template stage has searched.");
  cls.def_property_readonly(
      "target_rect", reading([](const TargetTracker& t) { return rectTuple(t.targetRect); }),
      "The current target as (x, y, width, height) in pixels of the frame, origin\n"
      "top left; zero width and height while no stage holds the target.");
  cls.def_property_readonly(
      "last_rect", reading([](const TargetTracker& t) { return rectTuple(t.lastRect); }),
      "The last rectangle that the motion stage accepted, (x, y, width, height).");
  cls.def_property_readonly(
      "templ_size", reading([](const TargetTracker& t) {
        return py::make_tuple(t.templSize.width, t.templSize.height);
      }),
      "(width, height) of target_rect when the motion stage took the template.");
  cls.def_property_readonly(
      "templ", reading([](const TargetTracker& t) { return arrayFromMat(t.templ); }),
      "A copy of the target's picture, uint8 (height, width, 3) BGR; None until a\n"
      "target has been taken.");
  cls.def_property_readonly(
      "motion_mask", reading([](const TargetTracker& t) { return arrayFromMat(t.motionMask); }),
      "A copy of the motion stage's cleaned mask of moving pixels (0 or 255),\n"
      "uint8 (height, width); None until the motion stage has run.");
  cls.def_property_readonly(
      "density", reading([](const TargetTracker& t) { return arrayFromMat(t.density); }),
      "A copy of the motion stage's 5x5 count of moving pixels (0 to 25), uint8\n"
      "(height, width); None until the motion stage has run.");

  cls.def(
      "__repr__",
      [](py::handle self) {
        Use use(self);
        const TargetTracker& t = use.tracker();
        const cv::Rect& r = t.targetRect;
        return "<target_tracker.TargetTracker stages=" + std::to_string(t.stages) +
               " status=" + std::to_string(t.status) + " target_rect=(" + std::to_string(r.x) +
               ", " + std::to_string(r.y) + ", " + std::to_string(r.width) + ", " +
               std::to_string(r.height) + ") match_level=" + std::to_string(t.matchLevel) + ">";
      },
      "__repr__(self) -> str\n\nThe enabled stages, status, target_rect and match_level.");
}
