#include "tools/mjpeg_converter.h"

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "tools/bgr_to_yuvj420.h"

namespace {

// The writer pads rows to this before swscale reads them, so that its SIMD code never reads
// past the frame; the same rows here take the same road through swscale.
constexpr size_t kRowAlignment = 32;
// More than swscale reads past a row's end (measured: up to 32 bytes), and whole rows below the
// frame's last one in every buffer the converter gives swscale.
constexpr size_t kOverreadBytes = 256;

bool aligned(const cv::Mat& frame) {
  return frame.step[0] % kRowAlignment == 0 &&
         reinterpret_cast<uintptr_t>(frame.data) % kRowAlignment == 0;
}

// Whether our conversion is to run: where it has its AVX2 loop (the portable one alone is slower
// than swscale's x86 code) and gives the bytes of the swscale this process runs, on a frame of
// noise with saturated rows converted both ways. Its chroma filter's x86 arithmetic is not
// swscale's C code's, so off x86-64 the answer is no without a look.
bool ownConversionMatches() {
#if defined(__x86_64__)
  static const bool matches = [] {
    const cv::Size size(70, 26);
    cv::Mat frame = encoderFrame(size);
    cv::RNG(25).fill(frame, cv::RNG::UNIFORM, 0, 256);
    frame.rowRange(0, 3).setTo(cv::Scalar(255, 0, 255));
    frame.rowRange(size.height - 3, size.height).setTo(cv::Scalar(0, 255, 0));
    SwsContext* context =
        sws_getContext(size.width, size.height, AV_PIX_FMT_BGR24, size.width, size.height,
                       AV_PIX_FMT_YUVJ420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
    MjpegPicture theirs = makeMjpegPicture(size);
    MjpegPicture mine = makeMjpegPicture(size);
    if (context == nullptr || theirs == nullptr || mine == nullptr) {
      sws_freeContext(context);
      return false;
    }
    const uint8_t* planes[1] = {frame.data};
    const int steps[1] = {static_cast<int>(frame.step[0])};
    const int done =
        sws_scale(context, planes, steps, 0, size.height, theirs->data, theirs->linesize);
    sws_freeContext(context);
    BgrToYuvj420 ours(size);
    if (done < 0 || !ours.usesAvx2()) return false;
    ours.convert(frame, {mine->data[0], mine->linesize[0], mine->data[1], mine->linesize[1],
                         mine->data[2], mine->linesize[2]});
    for (int plane = 0; plane < 3; ++plane) {
      const int width = plane == 0 ? size.width : size.width / 2;
      const int height = plane == 0 ? size.height : size.height / 2;
      for (int y = 0; y < height; ++y) {
        if (std::memcmp(theirs->data[plane] + y * theirs->linesize[plane],
                        mine->data[plane] + y * mine->linesize[plane], width) != 0) {
          return false;
        }
      }
    }
    return true;
  }();
  return matches;
#else
  return false;
#endif
}

}  // namespace

void AVFrameFree::operator()(AVFrame* frame) const {
  av_frame_free(&frame);
}

MjpegPicture makeMjpegPicture(cv::Size size) {
  MjpegPicture picture(av_frame_alloc());
  if (picture == nullptr) return nullptr;
  picture->format = AV_PIX_FMT_YUVJ420P;
  picture->width = size.width;
  picture->height = size.height;
  if (av_frame_get_buffer(picture.get(), 1) < 0) return nullptr;
  return picture;
}

size_t mjpegPictureBytes(cv::Size size) {
  return size_t(size.width) * size.height * 3 / 2;
}

cv::Mat encoderFrame(cv::Size size) {
  const size_t step = (size.width * 3 + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
  // Spare rows at the end: the SIMD code reads a little past the last one.
  const int spareRows = static_cast<int>((kOverreadBytes + step - 1) / step);
  const cv::Mat block(size.height + spareRows, static_cast<int>(step), CV_8UC1, cv::Scalar(0));
  return block(cv::Rect(0, 0, size.width * 3, size.height)).reshape(3);
}

MjpegConverter::MjpegConverter() = default;

MjpegConverter::~MjpegConverter() {
  sws_freeContext(context_);
}

bool MjpegConverter::open(cv::Size size, std::string* why) {
  // Ours takes even sides only; swscale refuses the sizes it cannot convert.
  const bool even =
      size.width >= 2 && size.height >= 2 && size.width % 2 == 0 && size.height % 2 == 0;
  if (!swscaleOnly_ && even && ownConversionMatches()) {
    own_ = std::make_unique<BgrToYuvj420>(size);
    size_ = size;
    return true;
  }
  context_ = sws_getContext(size.width, size.height, AV_PIX_FMT_BGR24, size.width, size.height,
                            AV_PIX_FMT_YUVJ420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (context_ == nullptr) {
    *why = "out of memory";
    return false;
  }
  size_ = size;
  // Enough rows that what swscale reads past the rows above them stays within them; an even
  // count, as the frame's height is.
  const size_t step = (size.width * 3 + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
  int rows = static_cast<int>((kOverreadBytes + step - 1) / step);
  rows += rows & 1;
  tailRows_ = std::min(rows, size.height);
  tail_ = encoderFrame(cv::Size(size.width, tailRows_));
  return true;
}

bool MjpegConverter::convert(const cv::Mat& frame, AVFrame* picture) {
  if ((context_ == nullptr && own_ == nullptr) || frame.type() != CV_8UC3 ||
      frame.size() != size_ || picture == nullptr || picture->width != size_.width ||
      picture->height != size_.height) {
    return false;
  }
  if (own_ != nullptr) {
    if (av_frame_make_writable(picture) < 0) return false;
    own_->convert(frame, {picture->data[0], picture->linesize[0], picture->data[1],
                          picture->linesize[1], picture->data[2], picture->linesize[2]});
    return true;
  }
  const cv::Mat* source = &frame;
  if (!aligned(frame)) {
    if (aligned_.empty()) aligned_ = encoderFrame(size_);
    frame.copyTo(aligned_);
    source = &aligned_;
  }
  if (av_frame_make_writable(picture) < 0) return false;
  const int steps[1] = {static_cast<int>(source->step[0])};
  const int head = size_.height - tailRows_;
  // swscale takes the frame in slices from the top: the bytes are those of one call.
  if (head > 0) {
    const uint8_t* planes[1] = {source->data};
    if (sws_scale(context_, planes, steps, 0, head, picture->data, picture->linesize) < 0) {
      return false;
    }
  }
  source->rowRange(head, size_.height).copyTo(tail_);
  const uint8_t* tailPlanes[1] = {tail_.data};
  const int tailSteps[1] = {static_cast<int>(tail_.step[0])};
  return sws_scale(context_, tailPlanes, tailSteps, head, tailRows_, picture->data,
                   picture->linesize) >= 0;
}
