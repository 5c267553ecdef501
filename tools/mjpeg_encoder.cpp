/*
 * Turns BGR frames, or pictures already converted, into one JPEG packet each through a single
 * libavcodec context. open() must succeed first, since the encode calls, stream() and the quality
 * floor all read the context it sets up. encode(frame) converts into a picture the encoder keeps
 * and passes it to encode(picture), which stamps it, codes it and hands the packet out with shared
 * ownership. floorQuality() and packetQuality() give numbers in the same unit, so a caller can
 * compare a packet with the floor.
 */
#include "tools/mjpeg_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

std::string avError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

}  // namespace

// The size is passed along, so zero bytes inside the JPEG do not cut the string short.
std::string packetBytes(const AVPacket& packet) {
  return std::string(reinterpret_cast<const char*>(packet.data), packet.size);
}

MjpegEncoder::~MjpegEncoder() {
  av_packet_free(&packet_);
  avcodec_free_context(&context_);
}

bool MjpegEncoder::open(cv::Size size, double fps, Mode mode, int quality, std::string* why) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  if (codec == nullptr) {
    *why = "libavcodec has no MJPEG encoder";
    return false;
  }
  mode_ = mode;
  quality_ = quality;
  // The member holds the context at once, so the destructor frees it when a later step here fails.
  AVCodecContext* c = context_ = avcodec_alloc_context3(codec);
  if (c == nullptr) {
    *why = "out of memory";
    return false;
  }
  // As icv_configure_video_stream_FFMPEG and CvVideoWriter_FFMPEG::open set them up for MJPG,
  // so that the packets are the writer's byte for byte.
  c->codec_id = codec->id;
  c->codec_type = AVMEDIA_TYPE_VIDEO;
  c->codec_tag = MKTAG('M', 'J', 'P', 'G');
  // Worked for 640x480 at 25 fps: 23040000 here, 34560000 as the first bit_rate, then 46080000 for
  // both the tolerance and the final bit_rate. The cap at half of INT_MAX keeps the rounding to
  // int in range, and the later sums are made in 64 bits before they are capped.
  const double bitrate = std::min(3 * fps * size.width * size.height, double(INT_MAX) / 2);
  const int roundedBitrate = static_cast<int>(bitrate + 0.5);
  int64_t bitRate = roundedBitrate;
  bitRate += roundedBitrate / 2;
  c->bit_rate = std::min(bitRate, int64_t(INT_MAX));
  c->qmin = 3;
  c->width = size.width;
  c->height = size.height;
  int frameRate = static_cast<int>(fps + 0.5), frameRateBase = 1;
  // Scales by ten until the fraction is within 0.001 of fps: 29.97 fails as 30/1 and 300/10 and
  // passes as 2997/100, giving a time base of 100/2997.
  while (std::fabs(double(frameRate) / frameRateBase - fps) > 0.001) {
    frameRateBase *= 10;
    frameRate = static_cast<int>(fps * frameRateBase + 0.5);
  }
  c->time_base.den = frameRate;
  c->time_base.num = frameRateBase;
  c->gop_size = 12;
  c->pix_fmt = AV_PIX_FMT_YUVJ420P;
  int64_t tolerance = c->bit_rate;
  tolerance += static_cast<int64_t>(bitrate / 2);
  tolerance = std::min(tolerance, int64_t(INT_MAX));
  c->bit_rate_tolerance = static_cast<int>(tolerance);
  c->bit_rate = static_cast<int>(tolerance);
  if (mode == Mode::kFixedQuality) {
    c->flags |= AV_CODEC_FLAG_QSCALE;
    c->global_quality = quality;
  }
  const int opened = avcodec_open2(c, codec, nullptr);
  if (opened < 0) {
    *why = "the MJPEG encoder did not open: " + avError(opened);
    return false;
  }
  packet_ = av_packet_alloc();
  if (packet_ == nullptr) {
    *why = "out of memory";
    return false;
  }
  return true;
}

MjpegPacket MjpegEncoder::encode(const cv::Mat& frame) {
  if (context_ == nullptr) return nullptr;
  const cv::Size size(context_->width, context_->height);
  if (converter_ == nullptr) {
    auto converter = std::make_unique<MjpegConverter>();
    std::string why;
    MjpegPicture picture = makeMjpegPicture(size);
    // Both members are set only once both parts are ready, so a failed first call leaves neither
    // and the next call tries again.
    if (picture == nullptr || !converter->open(size, &why)) return nullptr;
    converter_ = std::move(converter);
    picture_ = std::move(picture);
  }
  if (!converter_->convert(frame, picture_.get())) return nullptr;
  return encode(picture_.get());
}

MjpegPacket MjpegEncoder::encode(AVFrame* picture) {
  if (context_ == nullptr || picture == nullptr || picture->width != context_->width ||
      picture->height != context_->height) {
    return nullptr;
  }
  picture->pts = coded_;
  if (mode_ == Mode::kFixedQuality) picture->quality = quality_;
  // Not a frame libavcodec can code in place (its rows are packed), so it copies it: the
  // picture is the caller's again once this returns.
  if (avcodec_send_frame(context_, picture) < 0) return nullptr;
  // Counted as soon as the frame is accepted, so the next time still follows it even if no packet
  // comes out below.
  ++coded_;
  if (avcodec_receive_packet(context_, packet_) < 0) return nullptr;
  AVPacket* taken = av_packet_alloc();
  if (taken == nullptr) {
    av_packet_unref(packet_);
    return nullptr;
  }
  // Moves the reference out and leaves packet_ blank for the next frame, with no copy of the
  // bytes.
  av_packet_move_ref(taken, packet_);
  return MjpegPacket(taken, [](const AVPacket* p) {
    AVPacket* owned = const_cast<AVPacket*>(p);
    av_packet_free(&owned);
  });
}

// With a least lambda of 236, a factor of 0.8 and no offset this gives 188.8, rounded to 189. The
// factor's sign is dropped because libavcodec uses a negative one as a flag.
int MjpegEncoder::floorQuality() const {
  // The rate control's least lambda for an intra frame (libavcodec's get_qminmax).
  int64_t lmin = 2 * FF_QP2LAMBDA;
  if (context_ != nullptr) av_opt_get_int(context_->priv_data, "lmin", 0, &lmin);
  const double factor = context_ != nullptr ? std::fabs(context_->i_quant_factor) : 0.8;
  const double offset = context_ != nullptr ? context_->i_quant_offset : 0;
  return static_cast<int>(lmin * factor + offset + 0.5);
}

int MjpegEncoder::packetQuality(const AVPacket& packet) {
  size_t size = 0;
  const uint8_t* stats = av_packet_get_side_data(&packet, AV_PKT_DATA_QUALITY_STATS, &size);
  if (stats == nullptr || size < 4) return -1;
  // The quality is the first four bytes, lowest first: 44, 1, 0, 0 make 300. The top byte is
  // widened to unsigned so that its shift cannot overflow an int.
  return static_cast<int>(stats[0] | stats[1] << 8 | stats[2] << 16 |
                          static_cast<uint32_t>(stats[3]) << 24);
}

MjpegStream MjpegEncoder::stream() const {
  MjpegStream stream;
  if (context_ == nullptr) return stream;
  AVCodecParameters* parameters = avcodec_parameters_alloc();
  // On failure the result keeps null parameters, which is how a caller tells that there is no
  // stream.
  if (parameters == nullptr || avcodec_parameters_from_context(parameters, context_) < 0) {
    avcodec_parameters_free(&parameters);
    return stream;
  }
  stream.parameters.reset(parameters, [](const AVCodecParameters* p) {
    AVCodecParameters* owned = const_cast<AVCodecParameters*>(p);
    avcodec_parameters_free(&owned);
  });
  stream.timeBaseNum = context_->time_base.num;
  stream.timeBaseDen = context_->time_base.den;
  return stream;
}
