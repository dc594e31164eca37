// The layer waveform request: target, range and point clamps, the shared peak routine and the
// "layerWaveform" message. User-interface thread; the Song lock is held only to find the clip and for
// the final check, never while peaks are computed.
#include "requests/layers/layer_waveform_requests.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>

#include "foundation/ui_runtime.h"
#include "requests/request_frame.h"
#include "song/song.h"
#include "tracks/audio_clip.h"
#include "web_bridge/replies.h"
#include "web_bridge/song_request_lookup.h"

namespace {

using json = nlohmann::json;

// Builds one "layerWaveform" message with neutral values, fills it in as the layer, the clip
// description and the frame range are settled, and sends it once, with an error text when a stage
// fails. The peaks come from ExtractClipPeaks, which finds the clip under the Song lock, holds it
// with a use count, computes unlocked and then checks that the same clip is still there. A channel
// count of 0 is treated as one on both sides of that comparison.
int32_t ChannelsOrOne(int32_t channels) { return channels == 0 ? 1 : channels; }

// The codec the clip recorded, else the one its file extension names.
std::string CodecOf(const std::string& recorded, const std::string& path) {
    if (!recorded.empty()) return recorded;
    const size_t dot = path.rfind('.');
    // An empty result makes the handler leave "codec" out of the message. A dot in a folder name
    // does no harm: "a.b/take" yields "b/take", which matches no known extension.
    if (dot == std::string::npos) return {};
    std::string ext = path.substr(dot + 1);
    // The unsigned char parameter matters: tolower is undefined for the negative values a plain
    // char can hold.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext == "wav") return "WAV";
    if (ext == "flac") return "FLAC";
    if (ext == "mp3") return "MP3";
    return {};
}

std::string FileNameOf(const std::string& path) {
    // Both separators are accepted, so "takes\a.wav" and "takes/a.wav" both give "a.wav".
    const size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool ExtractClipPeaks(Song* song, int32_t clip_id, int32_t channels, int32_t bucket_limit, int64_t start,
                      int64_t end, std::vector<float>& left, std::vector<float>& right) {
    // Cleared before the first return, so that every refusal leaves the outputs empty.
    left.clear();
    right.clear();
    if (song == nullptr || clip_id < 0 || channels <= 0 || bucket_limit <= 0 || start >= end) return false;
    AudioClip* clip = nullptr;
    int64_t frames = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        clip = song->find_audio_clip(clip_id);
        if (clip == nullptr || ChannelsOrOne(clip->channels) != channels) return false;
        frames = static_cast<int64_t>(clip->sample_frames());
        // The range is cut to the clip and tested again: with 1000 frames, 900..1200 becomes
        // 900..1000, while 1000..1200 becomes empty and is refused.
        start = std::clamp<int64_t>(start, 0, frames);
        end = std::clamp<int64_t>(end, 0, frames);
        if (start >= end) return false;
        // Taken under the same lock as the lookup, so the clip cannot leave the pool in between.
        // There is no return from here until release_use.
        clip->add_use();
    }
    // Compared after clamping, so a range reaching past both ends also counts as the whole clip.
    if (start == 0 && end == frames) {
        clip->get_peaks(bucket_limit, left, right);
    } else {
        clip->compute_peaks(bucket_limit, static_cast<uint64_t>(start), static_cast<uint64_t>(end), left,
                            right);
    }
    bool ok = false;
    if (!left.empty()) {
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        // The pointer is compared as well as the id, because the id may by now name a different
        // clip.
        ok = song->find_audio_clip(clip_id) == clip && ChannelsOrOne(clip->channels) == channels;
    }
    // Released only after the check, which still needs the clip.
    clip->release_use();
    if (!ok) {
        left.clear();
        right.clear();
    }
    return ok;
}

void ExecuteRequestLayerWaveformRequest(WebView* view, const json& request) {
    std::string scene_text, layer_text;
    // A failed read is not answered here; the message is built first so that the error reply can
    // carry the ids.
    const bool texts_ok = ReadStringField(request, "sceneId", "", scene_text) &&
                          ReadStringField(request, "layerId", "", layer_text);
    int32_t max_points = 4096;
    int64_t start_frame = 0, end_frame = 0;
    const bool numbers_ok = ReadInt32Field(request, "maxPoints", 4096, max_points) &&
                            ReadInt64Field(request, "startFrame", 0, start_frame) &&
                            ReadInt64Field(request, "endFrame", 0, end_frame);
    max_points = std::clamp(max_points, kLayerWaveformMinPoints, kLayerWaveformMaxPoints);

    json message{
        {"type", "layerWaveform"},
        {"trackId",
         request.contains("trackId") && request["trackId"].is_string() ? request["trackId"] : json("")},
        {"sceneId", scene_text},
        {"layerId", layer_text},
        {"sampleRate", 0},
        {"channels", 1},
        {"bitDepth", 32},
        {"sampleFormat", "float32"},
        {"totalFrames", 0},
        {"clipPeakAbs", 0.0},
        {"peaksL", json::array()},
        {"maxPoints", max_points},
        {"rangeStartFrame", 0},
        {"rangeEndFrame", 0}};
    // Moves the message away, so it may run only once; each error call returns from the handler.
    // Fields set later are still seen, since the capture is by reference.
    auto send = [&](const char* error) {
        if (error != nullptr) message["error"] = error;
        PostJsonToWebView(view, std::move(message));
    };

    const RequestSongLookup* lookup = GetRequestSongLookup();
    const int32_t track_id = request.contains("trackId") && request["trackId"].is_string()
                                 ? ParseTrackIdField(lookup, request, "trackId")
                                 : -1;
    LayerTarget target;
    if (!texts_ok || !numbers_ok ||
        !ResolveLayerTarget(lookup, track_id, ParseSceneIdString(scene_text), ParseLayerIdString(layer_text),
                            target))
        return send("invalidLayerTarget");
    Song* song = GetRuntimeSong();
    if (!target.hasAudioClip || target.audioClipId < 0 || song == nullptr)
        return send("audioClipNotAvailable");

    const int32_t channels = std::max(1, target.clipChannels);
    std::string codec, path;
    int32_t bits = 0, kbps = 0;
    {
        // The description is copied so that it can be used after unlocking. A clip not found here
        // is no error yet; ExtractClipPeaks decides that.
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        if (const AudioClip* clip = song->find_audio_clip(target.audioClipId)) {
            codec = clip->source_format;
            bits = clip->source_bits_per_sample;
            kbps = clip->source_bit_rate_kbps;
            path = clip->full_path;
        }
    }
    if (path.empty()) path = target.clipPath;
    message["sampleRate"] = target.clipSampleRate;
    message["channels"] = channels;
    message["totalFrames"] = target.clipFrames;
    message["clipPeakAbs"] = 1.0;
    const std::string codec_name = CodecOf(codec, path);
    if (!codec_name.empty()) message["codec"] = codec_name;
    if (!path.empty()) message["sourceFileName"] = FileNameOf(path);
    if (bits > 0) message["sourceBitDepth"] = bits;
    if (kbps > 0) message["sourceBitRateKbps"] = kbps;

    const int64_t frames = target.clipFrames;
    // An end of 0, a negative one or one past the clip means the clip's end: with 1000 frames,
    // 5000 becomes 1000.
    const int64_t end = end_frame >= 1 && end_frame <= frames ? end_frame : frames;
    const int64_t start = std::clamp<int64_t>(start_frame, 0, frames);
    // Stored before the test, so an "emptyRange" reply shows the range that was refused.
    message["rangeStartFrame"] = start;
    message["rangeEndFrame"] = end;
    if (start >= end) return send("emptyRange");

    std::vector<float> left, right;
    // A negative channel count is passed on as it is and refused there, although the message
    // reports at least 1.
    if (!ExtractClipPeaks(song, target.audioClipId, ChannelsOrOne(target.clipChannels), max_points, start,
                          end, left, right))
        return send("audioClipSnapshotUnavailable");
    message["peaksL"] = std::move(left);
    if (!right.empty()) message["peaksR"] = std::move(right);
    send(nullptr);
}
