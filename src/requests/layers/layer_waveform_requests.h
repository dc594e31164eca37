// "requestLayerWaveform": min/max peak pairs of any frame range of a layer's audio clip, at most
// 16,384 pairs per channel, with a description of the clip. Answered with one "layerWaveform"
// message for every outcome. User-interface thread; the core thread is not involved.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

class Song;
class WebView;

inline constexpr int32_t kLayerWaveformMinPoints = 256;
inline constexpr int32_t kLayerWaveformMaxPoints = 16384;

// Peaks of frames [start, end) of the pool clip with that id and channel count, in at most
// `bucket_limit` buckets; the whole clip comes from its peak cache. The clip's use count keeps it in
// the pool meanwhile; false (outputs empty) when there is nothing to show or the clip changed.
bool ExtractClipPeaks(Song* song, int32_t clip_id, int32_t channels, int32_t bucket_limit, int64_t start,
                      int64_t end, std::vector<float>& left, std::vector<float>& right);

void ExecuteRequestLayerWaveformRequest(WebView* view, const nlohmann::json& request);
