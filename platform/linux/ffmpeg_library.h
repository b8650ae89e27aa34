#pragma once
// FFmpeg's libraries, loaded on first use instead of linked. With the codecs, filters and devices
// they depend on they are over a hundred shared libraries, whose loading and relocation cost every
// start about as much as GTK and WebKitGTK together, and most runs record nothing. The MP4 reader
// and writer (ffmpeg_media) and the camera (v4l2_camera) call FFmpeg only through the entry points
// here, once `media_library` has loaded them; the camera's device library (libavdevice, which
// brings in libavfilter and its own long list) is loaded apart, by `device_library`, so that a
// recording without the camera does not load it.

#include <string>

#include "zv-core/error.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

// Every entry point of libavutil, libavcodec, libavformat, libswscale and libswresample we call.
#define ZV_FFMPEG_ENTRIES(X)           \
    X(av_channel_layout_copy)          \
    X(av_channel_layout_default)       \
    X(av_channel_layout_uninit)        \
    X(av_dict_free)                    \
    X(av_dict_set)                     \
    X(av_find_best_stream)             \
    X(av_find_input_format)            \
    X(av_frame_alloc)                  \
    X(av_frame_free)                   \
    X(av_frame_get_buffer)             \
    X(av_frame_make_writable)          \
    X(av_frame_unref)                  \
    X(av_image_copy_plane)             \
    X(av_interleaved_write_frame)      \
    X(av_log_set_level)                \
    X(av_opt_set)                      \
    X(av_packet_alloc)                 \
    X(av_packet_free)                  \
    X(av_packet_rescale_ts)            \
    X(av_packet_unref)                 \
    X(av_read_frame)                   \
    X(av_rescale_q)                    \
    X(av_seek_frame)                   \
    X(av_strdup)                       \
    X(av_strerror)                     \
    X(av_write_trailer)                \
    X(avcodec_alloc_context3)          \
    X(avcodec_find_decoder)            \
    X(avcodec_find_encoder)            \
    X(avcodec_find_encoder_by_name)    \
    X(avcodec_flush_buffers)           \
    X(avcodec_free_context)            \
    X(avcodec_open2)                   \
    X(avcodec_parameters_from_context) \
    X(avcodec_parameters_to_context)   \
    X(avcodec_receive_frame)           \
    X(avcodec_receive_packet)          \
    X(avcodec_send_frame)              \
    X(avcodec_send_packet)             \
    X(avformat_alloc_output_context2)  \
    X(avformat_close_input)            \
    X(avformat_find_stream_info)       \
    X(avformat_free_context)           \
    X(avformat_new_stream)             \
    X(avformat_open_input)             \
    X(avformat_write_header)           \
    X(avio_closep)                     \
    X(avio_open)                       \
    X(swr_alloc_set_opts2)             \
    X(swr_convert)                     \
    X(swr_free)                        \
    X(swr_init)                        \
    X(sws_freeContext)                 \
    X(sws_getCachedContext)            \
    X(sws_getContext)                  \
    X(sws_scale)

namespace zv::platform::linux_os::ffmpeg {

// The entry points, named as FFmpeg names them.
struct Api {
#define ZV_FFMPEG_SLOT(name) decltype(&::name) name = nullptr;
    ZV_FFMPEG_ENTRIES(ZV_FFMPEG_SLOT)
#undef ZV_FFMPEG_SLOT
};

// The libraries' sonames, matching the headers this is built with.
extern const char* const kLibraries[5];
extern const char* const kDeviceLibrary;

// The libraries of MP4 reading and writing, loaded and resolved once for the whole process on the
// first call (which also quiets FFmpeg's log below errors); later calls answer the same. On
// failure, an error whose text says why: "FFmpeg not available (...)".
const core::Result<Api>& media_library();

// The loaded entry points. Only for code that has had media_library() succeed (every FFmpeg
// object we hold was made through them).
const Api& av();

// The camera's device library, loaded once on the first call after media_library() and with its
// devices registered; an error whose text says why not on failure.
const core::Result<void>& device_library();

}  // namespace zv::platform::linux_os::ffmpeg
