// The MP4 writer over libavformat, libavcodec, libswscale and libswresample. Capture thread only.
#include "video/mp4_sink_writer.h"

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

#include <cstdio>
#include <stdexcept>

#include "video/live_encoder.h"

namespace {

[[noreturn]] void Fail(const char* step, int code) {
    char reason[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, reason, sizeof reason);
    char text[200];
    std::snprintf(text, sizeof text, "%s (%s)", step, reason);
    throw std::runtime_error(text);
}

void Check(int code, const char* step) {
    if (code < 0) Fail(step, code);
}

template <typename T>
T* Need(T* p, const char* step) {
    if (p == nullptr) Fail(step, AVERROR(ENOMEM));
    return p;
}

}  // namespace

Mp4SinkWriter::Mp4SinkWriter(const std::filesystem::path& path, uint32_t sampleRate, int32_t width,
                             int32_t height, const VideoCaptureSettings& settings)
    : sampleRate_(sampleRate),
      width_(width),
      height_(height),
      fps_(settings.fps),
      audioEnabled_(settings.audioEnabled),
      path_(path) {
    // The libraries' own chatter would fill the program's standard error during every recording.
    av_log_set_level(AV_LOG_ERROR);
    try {
        Check(avformat_alloc_output_context2(&format_, nullptr, "mp4", path.c_str()), "MP4 sink writer");
        packet_ = Need(av_packet_alloc(), "MP4 sink writer");

        const AVCodec* h264 = avcodec_find_encoder_by_name("libx264");
        if (h264 == nullptr) h264 = avcodec_find_encoder(AV_CODEC_ID_H264);
        if (h264 == nullptr) Fail("H.264 output", AVERROR_ENCODER_NOT_FOUND);
        video_ = Need(avcodec_alloc_context3(h264), "H.264 output");
        video_->width = width;
        video_->height = height;
        video_->time_base = AVRational{1, fps_};
        video_->framerate = AVRational{fps_, 1};
        video_->sample_aspect_ratio = AVRational{1, 1};
        video_->pix_fmt = AV_PIX_FMT_YUV420P;
        video_->bit_rate = static_cast<int64_t>(settings.bitrateMbps) * 1000000;
        video_->gop_size = 2 * fps_;
        if ((format_->oformat->flags & AVFMT_GLOBALHEADER) != 0) video_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        // A recording runs beside the audio engine: the encoder must keep up in real time.
        if (video_->priv_data != nullptr) av_opt_set(video_->priv_data, "preset", "veryfast", 0);
        Check(avcodec_open2(video_, h264, nullptr), "H264 encoder / RGB converter");
        videoStream_ = Need(avformat_new_stream(format_, nullptr), "add video stream");
        Check(avcodec_parameters_from_context(videoStream_->codecpar, video_), "add video stream");
        videoStream_->time_base = video_->time_base;
        videoStream_->avg_frame_rate = video_->framerate;
        videoFrame_ = Need(av_frame_alloc(), "video buffer");
        videoFrame_->format = AV_PIX_FMT_YUV420P;
        videoFrame_->width = width;
        videoFrame_->height = height;
        Check(av_frame_get_buffer(videoFrame_, 0), "video buffer");
        scaler_ = Need(sws_getContext(width, height, AV_PIX_FMT_BGRA, width, height, AV_PIX_FMT_YUV420P,
                                      SWS_POINT, nullptr, nullptr, nullptr),
                       "RGB32 input");

        if (audioEnabled_) {
            const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
            if (aac == nullptr) Fail("AAC output", AVERROR_ENCODER_NOT_FOUND);
            audio_ = Need(avcodec_alloc_context3(aac), "audio output type");
            audio_->sample_fmt = AV_SAMPLE_FMT_FLTP;
            audio_->sample_rate = static_cast<int>(sampleRate);
            av_channel_layout_default(&audio_->ch_layout, 2);
            audio_->bit_rate = static_cast<int64_t>(settings.audioKbps) * 1000;
            audio_->time_base = AVRational{1, static_cast<int>(sampleRate)};
            if ((format_->oformat->flags & AVFMT_GLOBALHEADER) != 0)
                audio_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
            // Noise substitution would replace noisy bands (cymbals, pads) with other noise: the file
            // keeps the master's own waveform instead.
            if (audio_->priv_data != nullptr) av_opt_set_int(audio_->priv_data, "aac_pns", 0, 0);
            Check(avcodec_open2(audio_, aac, nullptr), "AAC encoder / PCM input");
            audioStream_ = Need(avformat_new_stream(format_, nullptr), "add AAC stream");
            Check(avcodec_parameters_from_context(audioStream_->codecpar, audio_), "add AAC stream");
            audioStream_->time_base = audio_->time_base;
            AVChannelLayout stereo;
            av_channel_layout_default(&stereo, 2);
            Check(swr_alloc_set_opts2(&resampler_, &stereo, AV_SAMPLE_FMT_FLTP, static_cast<int>(sampleRate),
                                      &stereo, AV_SAMPLE_FMT_S16, static_cast<int>(sampleRate), 0, nullptr),
                  "PCM format");
            Check(swr_init(resampler_), "PCM format");
            fifo_ = Need(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, 2, 4096), "audio buffer");
            audioFrame_ = Need(av_frame_alloc(), "audio buffer");
        }

        if ((format_->oformat->flags & AVFMT_NOFILE) == 0) {
            Check(avio_open(&format_->pb, path.c_str(), AVIO_FLAG_WRITE), "MP4 sink writer");
        }
        Check(avformat_write_header(format_, nullptr), "MP4 BeginWriting");
        headerWritten_ = true;
    } catch (...) {
        release();
        throw;
    }
}

Mp4SinkWriter::~Mp4SinkWriter() { release(); }

void Mp4SinkWriter::release() {
    if (format_ != nullptr && format_->pb != nullptr && (format_->oformat->flags & AVFMT_NOFILE) == 0) {
        avio_closep(&format_->pb);
    }
    avformat_free_context(format_);
    format_ = nullptr;
    avcodec_free_context(&video_);
    avcodec_free_context(&audio_);
    av_frame_free(&videoFrame_);
    av_frame_free(&audioFrame_);
    av_packet_free(&packet_);
    sws_freeContext(scaler_);
    scaler_ = nullptr;
    swr_free(&resampler_);
    if (fifo_ != nullptr) av_audio_fifo_free(fifo_);
    fifo_ = nullptr;
}

void Mp4SinkWriter::drain(AVCodecContext* codec, AVStream* stream, const char* step) {
    while (true) {
        const int r = avcodec_receive_packet(codec, packet_);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
        Check(r, step);
        av_packet_rescale_ts(packet_, codec->time_base, stream->time_base);
        packet_->stream_index = stream->index;
        Check(av_interleaved_write_frame(format_, packet_), step);
    }
}

void Mp4SinkWriter::WriteMp4VideoSample(const uint8_t* frame, uint64_t frameIndex) {
    Check(av_frame_make_writable(videoFrame_), "video buffer");
    // The frame is stored bottom row first: start at the last row and step backwards.
    const int stride = width_ * 4;
    const uint8_t* top[4] = {frame + static_cast<size_t>(height_ - 1) * stride, nullptr, nullptr, nullptr};
    const int strides[4] = {-stride, 0, 0, 0};
    sws_scale(scaler_, top, strides, 0, height_, videoFrame_->data, videoFrame_->linesize);
    videoFrame_->pts = static_cast<int64_t>(frameIndex);
    Check(avcodec_send_frame(video_, videoFrame_), "MP4 write video");
    drain(video_, videoStream_, "MP4 write video");
}

void Mp4SinkWriter::WriteMp4AudioSample(const float* samples, uint32_t frames) {
    if (!audioEnabled_ || frames == 0) return;
    pcm_.resize(static_cast<size_t>(frames) * 2);
    for (size_t i = 0; i < pcm_.size(); ++i) pcm_[i] = ConvertSampleToInt16(samples[i]);
    uint8_t* planes[2] = {};
    Check(av_samples_alloc(planes, nullptr, 2, static_cast<int>(frames), AV_SAMPLE_FMT_FLTP, 0),
          "audio buffer");
    const uint8_t* in[1] = {reinterpret_cast<const uint8_t*>(pcm_.data())};
    const int converted =
        swr_convert(resampler_, planes, static_cast<int>(frames), in, static_cast<int>(frames));
    int r = converted;
    if (converted > 0) r = av_audio_fifo_write(fifo_, reinterpret_cast<void**>(planes), converted);
    av_freep(&planes[0]);
    Check(r, "MP4 write AAC");
    audioFramesWritten += frames;
    encodeAudioFrames(false);
}

void Mp4SinkWriter::encodeAudioFrames(bool flush) {
    const int size = audio_->frame_size > 0 ? audio_->frame_size : 1024;
    while (av_audio_fifo_size(fifo_) >= size || (flush && av_audio_fifo_size(fifo_) > 0)) {
        const int n = std::min(size, av_audio_fifo_size(fifo_));
        av_frame_unref(audioFrame_);
        audioFrame_->nb_samples = n;
        audioFrame_->format = AV_SAMPLE_FMT_FLTP;
        audioFrame_->sample_rate = audio_->sample_rate;
        Check(av_channel_layout_copy(&audioFrame_->ch_layout, &audio_->ch_layout), "audio buffer");
        Check(av_frame_get_buffer(audioFrame_, 0), "audio buffer");
        if (av_audio_fifo_read(fifo_, reinterpret_cast<void**>(audioFrame_->data), n) < n) {
            Fail("audio buffer", AVERROR_BUG);
        }
        audioFrame_->pts = audioPts_;
        audioPts_ += n;
        Check(avcodec_send_frame(audio_, audioFrame_), "MP4 write AAC");
        drain(audio_, audioStream_, "MP4 write AAC");
    }
}

void Mp4SinkWriter::Finalize() {
    if (finalized_) return;
    finalized_ = true;
    if (audio_ != nullptr) {
        encodeAudioFrames(true);
        Check(avcodec_send_frame(audio_, nullptr), "MP4 Finalize");
        drain(audio_, audioStream_, "MP4 Finalize");
    }
    Check(avcodec_send_frame(video_, nullptr), "MP4 Finalize");
    drain(video_, videoStream_, "MP4 Finalize");
    Check(av_write_trailer(format_), "MP4 Finalize");
    Check(avio_closep(&format_->pb), "MP4 Finalize");
}
