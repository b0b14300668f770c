#pragma once
// FFmpeg's and soxr's functions, opened on first use instead of linked: both
// bring the OpenMP runtime in with them, which must not start before the
// speech engine has set how its threads wait, and a run that never decodes
// nor resamples does not load them at all.
//
//   auto m = media::soxr();
//   if (!m) return std::unexpected(m.error());
//   soxr_t s = (*m)->soxr_create(...);
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
}
#include <soxr.h>

#include <expected>
#include <string>

namespace audio_toolkit::media {

#define VOKRA_SOXR_FUNCTIONS(X) \
    X(soxr_create) X(soxr_delete) X(soxr_process) X(soxr_clear) X(soxr_io_spec) X(soxr_quality_spec)

#define VOKRA_AV_FUNCTIONS(X)                                                                                        \
    X(av_frame_alloc) X(av_frame_free) X(av_frame_unref) X(av_free) X(av_freep) X(av_get_packed_sample_fmt)          \
    X(av_get_sample_fmt_name) X(av_log_format_line2) X(av_log_get_level) X(av_log_set_callback) X(av_malloc)         \
    X(av_sample_fmt_is_planar) X(av_strerror) X(av_packet_alloc) X(av_packet_free) X(av_packet_unref)               \
    X(av_read_frame) X(avcodec_alloc_context3) X(avcodec_find_decoder) X(avcodec_free_context) X(avcodec_open2)     \
    X(avcodec_parameters_to_context) X(avcodec_receive_frame) X(avcodec_send_packet) X(avformat_alloc_context)       \
    X(avformat_close_input) X(avformat_find_stream_info) X(avformat_open_input) X(avio_alloc_context)               \
    X(avio_context_free)

#define VOKRA_MEDIA_POINTER(name) decltype(&::name) name = nullptr;

struct Soxr {
    VOKRA_SOXR_FUNCTIONS(VOKRA_MEDIA_POINTER)
};

struct Av {
    VOKRA_SOXR_FUNCTIONS(VOKRA_MEDIA_POINTER)
    VOKRA_AV_FUNCTIONS(VOKRA_MEDIA_POINTER)
};

#undef VOKRA_MEDIA_POINTER

// The libraries are opened once, on the first call; the error names what
// could not be had.
std::expected<const Soxr*, std::string> soxr();
std::expected<const Av*, std::string> av();

}  // namespace audio_toolkit::media
