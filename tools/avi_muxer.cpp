/*
 * Muxes already coded packets into an AVI: open() builds the context and writes the header, add()
 * stamps and writes each packet, finish() writes the trailer and closes the file. headerWritten_
 * keeps that order, as add() refuses packets while it is false. What an early return from open()
 * leaves allocated is released by the destructor.
 */
#include "tools/avi_muxer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

AviMuxer::~AviMuxer() {
  av_packet_free(&packet_);
  if (format_ != nullptr) {
    // avformat_free_context does not close pb, so it goes first; after finish() it is already
    // null.
    if (format_->pb != nullptr) avio_closep(&format_->pb);
    avformat_free_context(format_);
  }
}

// Returns false so that callers can fail in one statement.
bool AviMuxer::failed(int code, std::string* why) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  *why = text;
  return false;
}

bool AviMuxer::open(const std::string& path, const MjpegStream& codec, std::string* why) {
  if (codec.parameters == nullptr) return failed(AVERROR(EINVAL), why);
  const AVOutputFormat* avi = av_guess_format("avi", nullptr, nullptr);
  if (avi == nullptr) {
    *why = "libavformat has no AVI muxer";
    return false;
  }
  format_ = avformat_alloc_context();
  packet_ = av_packet_alloc();
  if (format_ == nullptr || packet_ == nullptr) return failed(AVERROR(ENOMEM), why);
  format_->oformat = avi;
  format_->url = av_strdup(path.c_str());
  // As the writer sets it; the AVI muxer's interleaving reads it.
  format_->max_delay = static_cast<int>(0.7 * AV_TIME_BASE);
  AVStream* stream = avformat_new_stream(format_, nullptr);
  if (stream == nullptr || format_->url == nullptr) return failed(AVERROR(ENOMEM), why);
  stream->avg_frame_rate = AVRational{codec.timeBaseDen, codec.timeBaseNum};
  // Only a hint: avformat_write_header may replace it, hence the rescaling in add().
  stream->time_base = AVRational{codec.timeBaseNum, codec.timeBaseDen};
  codecTimeBaseNum_ = codec.timeBaseNum;
  codecTimeBaseDen_ = codec.timeBaseDen;
  int result = avcodec_parameters_copy(stream->codecpar, codec.parameters.get());
  if (result < 0) return failed(result, why);
  // "file:" keeps a name such as "a:b.avi" from being read as a protocol.
  result = avio_open(&format_->pb, ("file:" + path).c_str(), AVIO_FLAG_WRITE);
  if (result < 0) return failed(result, why);
  result = avformat_write_header(format_, nullptr);
  if (result < 0) return failed(result, why);
  headerWritten_ = true;
  return true;
}

bool AviMuxer::add(const AVPacket& packet, int64_t index, std::string* why) {
  if (!headerWritten_) return failed(AVERROR(EINVAL), why);
  // A second reference to the same data, so the caller's packet keeps its own timestamps.
  int result = av_packet_ref(packet_, &packet);
  if (result < 0) return failed(result, why);
  // Counted in codec ticks: with a time base of 1/25, index 50 is 2 seconds.
  packet_->pts = packet_->dts = index;
  packet_->stream_index = 0;
  av_packet_rescale_ts(packet_, AVRational{codecTimeBaseNum_, codecTimeBaseDen_},
                       format_->streams[0]->time_base);
  result = av_write_frame(format_, packet_);
  // av_write_frame leaves the reference with its caller; dropped before the check, it is released
  // on failure too.
  av_packet_unref(packet_);
  if (result < 0) return failed(result, why);
  return true;
}

bool AviMuxer::finish(std::string* why) {
  int result = headerWritten_ ? av_write_trailer(format_) : 0;
  headerWritten_ = false;
  const int closed = avio_closep(&format_->pb);
  // A trailer error outranks one from closing.
  if (result >= 0) result = closed;
  if (result < 0) return failed(result, why);
  return true;
}
