// The MP4 writer over libavformat, libavcodec, libswscale and libswresample, loaded by the first
// recording. Capture thread only.
#include "video/mp4_sink_writer.h"

#include <cstdio>
#include <stdexcept>

#include "video/ffmpeg_library.h"
#include "video/live_encoder.h"

namespace {

// Encodes bottom-up 32-bit pictures to H.264 and interleaved stereo floats to AAC, and interleaves
// both in an MP4 file. The constructor opens encoders, streams and file and writes the header;
// each picture is then converted, encoded and drained at once, while audio is gathered until it
// fills an encoder frame. Times are counts: the frame index for video, the running sample count
// for audio. Finalize must follow the last sample, because it flushes the encoders and writes the
// trailer that players need. Failed steps surface as exceptions that name the step.
[[noreturn]] void Fail(const char* step, int code) {
    char reason[AV_ERROR_MAX_STRING_SIZE] = {};
    std::string unused;
    // Without the library table the reason stays empty and the brackets below hold nothing. A full
    // message reads like "H.264 output (Encoder not found)".
    if (const FfmpegLibrary* ff = LoadFfmpegLibrary(unused)) ff->av_strerror(code, reason, sizeof reason);
    char text[200];
    std::snprintf(text, sizeof text, "%s (%s)", step, reason);
    throw std::runtime_error(text);
}

// The libraries report errors as negative numbers; 0 and positive results, such as a count of
// samples, pass.
void Check(int code, const char* step) {
    if (code < 0) Fail(step, code);
}

// A null result carries no error code of its own, so it is reported as out of memory.
template <typename T>
T* Need(T* p, const char* step) {
    if (p == nullptr) Fail(step, AVERROR(ENOMEM));
    return p;
}

// The libraries are loaded here, by the first recording, not at start-up; without them the recording
// fails with the reason instead of the program failing to start.
const FfmpegLibrary* LoadOrFail() {
    std::string error;
    if (const FfmpegLibrary* ff = LoadFfmpegLibrary(error)) return ff;
    throw std::runtime_error("MP4 sink writer (" + error + ")");
}

}  // namespace

Mp4SinkWriter::Mp4SinkWriter(const std::filesystem::path& path, uint32_t sampleRate, int32_t width,
                             int32_t height, const VideoCaptureSettings& settings)
    : ff_(LoadOrFail()),
      sampleRate_(sampleRate),
      width_(width),
      height_(height),
      fps_(settings.fps),
      audioEnabled_(settings.audioEnabled),
      path_(path) {
    // The libraries' own chatter would fill the program's standard error during every recording.
    ff_->av_log_set_level(AV_LOG_ERROR);
    try {
        Check(ff_->avformat_alloc_output_context2(&format_, nullptr, "mp4", path.c_str()), "MP4 sink writer");
        packet_ = Need(ff_->av_packet_alloc(), "MP4 sink writer");

        // Without libx264, another H.264 encoder the libraries offer is used. The preset below is
        // set unchecked, so an encoder that does not know it can still open.
        const AVCodec* h264 = ff_->avcodec_find_encoder_by_name("libx264");
        if (h264 == nullptr) h264 = ff_->avcodec_find_encoder(AV_CODEC_ID_H264);
        if (h264 == nullptr) Fail("H.264 output", AVERROR_ENCODER_NOT_FOUND);
        video_ = Need(ff_->avcodec_alloc_context3(h264), "H.264 output");
        video_->width = width;
        video_->height = height;
        // One tick is one frame, so a frame index serves as the timestamp: index 90 at 30 fps is 3
        // seconds.
        video_->time_base = AVRational{1, fps_};
        video_->framerate = AVRational{fps_, 1};
        video_->sample_aspect_ratio = AVRational{1, 1};
        video_->pix_fmt = AV_PIX_FMT_YUV420P;
        video_->bit_rate = static_cast<int64_t>(settings.bitrateMbps) * 1000000;
        video_->gop_size = 2 * fps_;
        // MP4 keeps the codec's parameter sets in its header, not in the stream. The flag must be
        // set before avcodec_open2, which produces them, and the copy to the stream must come
        // after.
        if ((format_->oformat->flags & AVFMT_GLOBALHEADER) != 0) video_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        // A recording runs beside the audio engine: the encoder must keep up in real time.
        if (video_->priv_data != nullptr) ff_->av_opt_set(video_->priv_data, "preset", "veryfast", 0);
        Check(ff_->avcodec_open2(video_, h264, nullptr), "H264 encoder / RGB converter");
        videoStream_ = Need(ff_->avformat_new_stream(format_, nullptr), "add video stream");
        Check(ff_->avcodec_parameters_from_context(videoStream_->codecpar, video_), "add video stream");
        // Only a request: writing the header may choose another time base, so drain rescales each
        // packet.
        videoStream_->time_base = video_->time_base;
        videoStream_->avg_frame_rate = video_->framerate;
        videoFrame_ = Need(ff_->av_frame_alloc(), "video buffer");
        videoFrame_->format = AV_PIX_FMT_YUV420P;
        videoFrame_->width = width;
        videoFrame_->height = height;
        Check(ff_->av_frame_get_buffer(videoFrame_, 0), "video buffer");
        // Equal sizes in and out: only the pixel format changes. In YUV420P one colour sample
        // covers 2 x 2 pixels, so both sides should be even.
        scaler_ = Need(ff_->sws_getContext(width, height, AV_PIX_FMT_BGRA, width, height, AV_PIX_FMT_YUV420P,
                                           SWS_POINT, nullptr, nullptr, nullptr),
                       "RGB32 input");

        if (audioEnabled_) {
            const AVCodec* aac = ff_->avcodec_find_encoder(AV_CODEC_ID_AAC);
            if (aac == nullptr) Fail("AAC output", AVERROR_ENCODER_NOT_FOUND);
            audio_ = Need(ff_->avcodec_alloc_context3(aac), "audio output type");
            audio_->sample_fmt = AV_SAMPLE_FMT_FLTP;
            audio_->sample_rate = static_cast<int>(sampleRate);
            ff_->av_channel_layout_default(&audio_->ch_layout, 2);
            audio_->bit_rate = static_cast<int64_t>(settings.audioKbps) * 1000;
            audio_->time_base = AVRational{1, static_cast<int>(sampleRate)};
            if ((format_->oformat->flags & AVFMT_GLOBALHEADER) != 0)
                audio_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
            // Noise substitution would replace noisy bands (cymbals, pads) with other noise: the file
            // keeps the master's own waveform instead.
            if (audio_->priv_data != nullptr) ff_->av_opt_set_int(audio_->priv_data, "aac_pns", 0, 0);
            Check(ff_->avcodec_open2(audio_, aac, nullptr), "AAC encoder / PCM input");
            audioStream_ = Need(ff_->avformat_new_stream(format_, nullptr), "add AAC stream");
            Check(ff_->avcodec_parameters_from_context(audioStream_->codecpar, audio_), "add AAC stream");
            audioStream_->time_base = audio_->time_base;
            // Rate and layout are the same on both sides, so the resampler changes only the sample
            // format, from interleaved 16-bit to planar float.
            AVChannelLayout stereo;
            ff_->av_channel_layout_default(&stereo, 2);
            Check(ff_->swr_alloc_set_opts2(&resampler_, &stereo, AV_SAMPLE_FMT_FLTP,
                                           static_cast<int>(sampleRate), &stereo, AV_SAMPLE_FMT_S16,
                                           static_cast<int>(sampleRate), 0, nullptr),
                  "PCM format");
            Check(ff_->swr_init(resampler_), "PCM format");
            fifo_ = Need(ff_->av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, 2, 4096), "audio buffer");
            audioFrame_ = Need(ff_->av_frame_alloc(), "audio buffer");
        }

        if ((format_->oformat->flags & AVFMT_NOFILE) == 0) {
            Check(ff_->avio_open(&format_->pb, path.c_str(), AVIO_FLAG_WRITE), "MP4 sink writer");
        }
        // Comes last: the header describes the streams, so they must be complete and the file
        // open.
        Check(ff_->avformat_write_header(format_, nullptr), "MP4 BeginWriting");
        headerWritten_ = true;
    } catch (...) {
        // The destructor does not run for a constructor that throws, so the parts made so far are
        // freed here.
        release();
        throw;
    }
}

Mp4SinkWriter::~Mp4SinkWriter() { release(); }

// Also runs on a half-built writer, as the free calls accept null. The file is closed before
// format_ is freed, because pb is reached through it; after a complete Finalize pb is null and the
// close is skipped. The streams belong to format_ and go with it.
void Mp4SinkWriter::release() {
    if (format_ != nullptr && format_->pb != nullptr && (format_->oformat->flags & AVFMT_NOFILE) == 0) {
        ff_->avio_closep(&format_->pb);
    }
    ff_->avformat_free_context(format_);
    format_ = nullptr;
    ff_->avcodec_free_context(&video_);
    ff_->avcodec_free_context(&audio_);
    ff_->av_frame_free(&videoFrame_);
    ff_->av_frame_free(&audioFrame_);
    ff_->av_packet_free(&packet_);
    ff_->sws_freeContext(scaler_);
    scaler_ = nullptr;
    ff_->swr_free(&resampler_);
    if (fifo_ != nullptr) ff_->av_audio_fifo_free(fifo_);
    fifo_ = nullptr;
}

// One frame sent may yield no packet or several, since an encoder can hold frames back. EAGAIN
// means it wants more input, EOF that a flush is complete; both end the loop normally.
void Mp4SinkWriter::drain(AVCodecContext* codec, AVStream* stream, const char* step) {
    while (true) {
        const int r = ff_->avcodec_receive_packet(codec, packet_);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
        Check(r, step);
        // From encoder ticks to stream ticks: with 1/30 and 1/15360, time 1 becomes 512.
        ff_->av_packet_rescale_ts(packet_, codec->time_base, stream->time_base);
        packet_->stream_index = stream->index;
        // Takes over the packet's data and leaves packet_ blank for the next round.
        Check(ff_->av_interleaved_write_frame(format_, packet_), step);
    }
}

void Mp4SinkWriter::WriteMp4VideoSample(const uint8_t* frame, uint64_t frameIndex) {
    // The encoder may still hold the previous picture's buffer; the frame then gets a new one
    // instead of overwriting it.
    Check(ff_->av_frame_make_writable(videoFrame_), "video buffer");
    // The frame is stored bottom row first: start at the last row and step backwards.
    const int stride = width_ * 4;
    // At 1280 x 720 the stride is 5120 and the last row starts at byte 719 x 5120 = 3681280; the
    // negative stride walks back from there to byte 0.
    const uint8_t* top[4] = {frame + static_cast<size_t>(height_ - 1) * stride, nullptr, nullptr, nullptr};
    const int strides[4] = {-stride, 0, 0, 0};
    ff_->sws_scale(scaler_, top, strides, 0, height_, videoFrame_->data, videoFrame_->linesize);
    // Indexes must rise from call to call. A skipped one needs no filler here: the previous
    // picture stays up longer.
    videoFrame_->pts = static_cast<int64_t>(frameIndex);
    Check(ff_->avcodec_send_frame(video_, videoFrame_), "MP4 write video");
    drain(video_, videoStream_, "MP4 write video");
}

void Mp4SinkWriter::WriteMp4AudioSample(const float* samples, uint32_t frames) {
    if (!audioEnabled_ || frames == 0) return;
    pcm_.resize(static_cast<size_t>(frames) * 2);
    for (size_t i = 0; i < pcm_.size(); ++i) pcm_[i] = ConvertSampleToInt16(samples[i]);
    uint8_t* planes[2] = {};
    // One allocation holds both planes, so freeing planes[0] frees both.
    Check(ff_->av_samples_alloc(planes, nullptr, 2, static_cast<int>(frames), AV_SAMPLE_FMT_FLTP, 0),
          "audio buffer");
    const uint8_t* in[1] = {reinterpret_cast<const uint8_t*>(pcm_.data())};
    const int converted =
        ff_->swr_convert(resampler_, planes, static_cast<int>(frames), in, static_cast<int>(frames));
    // r carries a failure of the conversion or of the FIFO past the free; throwing earlier would
    // leak the planes.
    int r = converted;
    if (converted > 0) r = ff_->av_audio_fifo_write(fifo_, reinterpret_cast<void**>(planes), converted);
    ff_->av_freep(&planes[0]);
    Check(r, "MP4 write AAC");
    audioFramesWritten += frames;
    encodeAudioFrames(false);
}

// Sends full encoder frames and leaves the rest for the next call. With 1024 per frame and 2500
// waiting, two go out and 452 stay; flush sends those as a short frame, which may only be the last
// one.
void Mp4SinkWriter::encodeAudioFrames(bool flush) {
    const int size = audio_->frame_size > 0 ? audio_->frame_size : 1024;
    while (ff_->av_audio_fifo_size(fifo_) >= size || (flush && ff_->av_audio_fifo_size(fifo_) > 0)) {
        const int n = std::min(size, ff_->av_audio_fifo_size(fifo_));
        // Lets go of the last buffer, which the encoder may still use, and resets the fields, so
        // they are set again before a new buffer is made.
        ff_->av_frame_unref(audioFrame_);
        audioFrame_->nb_samples = n;
        audioFrame_->format = AV_SAMPLE_FMT_FLTP;
        audioFrame_->sample_rate = audio_->sample_rate;
        Check(ff_->av_channel_layout_copy(&audioFrame_->ch_layout, &audio_->ch_layout), "audio buffer");
        Check(ff_->av_frame_get_buffer(audioFrame_, 0), "audio buffer");
        if (ff_->av_audio_fifo_read(fifo_, reinterpret_cast<void**>(audioFrame_->data), n) < n) {
            Fail("audio buffer", AVERROR_BUG);
        }
        // Audio time is the number of samples sent so far: 0, 1024, 2048. A pause in the input
        // leaves no gap here, so silence has to be written as samples to keep sound and picture
        // aligned.
        audioFrame_->pts = audioPts_;
        audioPts_ += n;
        Check(ff_->avcodec_send_frame(audio_, audioFrame_), "MP4 write AAC");
        drain(audio_, audioStream_, "MP4 write AAC");
    }
}

void Mp4SinkWriter::Finalize() {
    if (finalized_) return;
    // Set before the work, so a call after a failure does not send more to encoders already ended.
    finalized_ = true;
    if (audio_ != nullptr) {
        encodeAudioFrames(true);
        // A null frame tells the encoder that its input is over, and drain then collects what it
        // held back. Nothing more can be sent afterwards, so the FIFO is emptied first.
        Check(ff_->avcodec_send_frame(audio_, nullptr), "MP4 Finalize");
        drain(audio_, audioStream_, "MP4 Finalize");
    }
    Check(ff_->avcodec_send_frame(video_, nullptr), "MP4 Finalize");
    drain(video_, videoStream_, "MP4 Finalize");
    // Needs both encoders drained, because the trailer completes the index of the packets written.
    Check(ff_->av_write_trailer(format_), "MP4 Finalize");
    // Closing writes out buffered data, so a full disk may show only here. It also sets pb to
    // null, which keeps release from closing it again.
    Check(ff_->avio_closep(&format_->pb), "MP4 Finalize");
}
