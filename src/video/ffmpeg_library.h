// ffmpeg's libraries, loaded when the first recording opens its MP4 file rather than when the
// program starts: they and the codec libraries they bring weigh more than the rest of the program's
// libraries together, and most sessions never record video. The capture thread loads them; the
// entry points are then read-only.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <string>

// Every entry point the MP4 writer calls, with the library that holds it.
#define QV_FFMPEG_ENTRY_POINTS(X)             \
    X(util, av_strerror)                      \
    X(util, av_log_set_level)                 \
    X(util, av_opt_set)                       \
    X(util, av_opt_set_int)                   \
    X(util, av_frame_alloc)                   \
    X(util, av_frame_free)                    \
    X(util, av_frame_get_buffer)              \
    X(util, av_frame_make_writable)           \
    X(util, av_frame_unref)                   \
    X(util, av_channel_layout_default)        \
    X(util, av_channel_layout_copy)           \
    X(util, av_audio_fifo_alloc)              \
    X(util, av_audio_fifo_free)               \
    X(util, av_audio_fifo_read)               \
    X(util, av_audio_fifo_write)              \
    X(util, av_audio_fifo_size)               \
    X(util, av_samples_alloc)                 \
    X(util, av_freep)                         \
    X(codec, av_packet_alloc)                 \
    X(codec, av_packet_free)                  \
    X(codec, av_packet_rescale_ts)            \
    X(codec, avcodec_find_encoder_by_name)    \
    X(codec, avcodec_find_encoder)            \
    X(codec, avcodec_alloc_context3)          \
    X(codec, avcodec_free_context)            \
    X(codec, avcodec_open2)                   \
    X(codec, avcodec_parameters_from_context) \
    X(codec, avcodec_send_frame)              \
    X(codec, avcodec_receive_packet)          \
    X(format, avformat_alloc_output_context2) \
    X(format, avformat_new_stream)            \
    X(format, avformat_write_header)          \
    X(format, avformat_free_context)          \
    X(format, av_interleaved_write_frame)     \
    X(format, av_write_trailer)               \
    X(format, avio_open)                      \
    X(format, avio_closep)                    \
    X(scale, sws_getContext)                  \
    X(scale, sws_scale)                       \
    X(scale, sws_freeContext)                 \
    X(resample, swr_alloc_set_opts2)          \
    X(resample, swr_init)                     \
    X(resample, swr_convert)                  \
    X(resample, swr_free)

struct FfmpegLibrary {
#define QV_FFMPEG_MEMBER(library, name) decltype(&::name) name = nullptr;
    QV_FFMPEG_ENTRY_POINTS(QV_FFMPEG_MEMBER)
#undef QV_FFMPEG_MEMBER
};

// The loaded libraries, or null with `error` saying which library or entry point is missing. Loads
// on the first call; a failed load is tried again on the next call. Any thread.
const FfmpegLibrary* LoadFfmpegLibrary(std::string& error);
