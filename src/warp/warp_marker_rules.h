// The rule a layer's warp marker list must follow, for those who must know before the core thread
// applies a list whether the layer will keep it. Pure; any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "warp/warp_markers.h"

namespace quillvar::warp {

// Sorts the markers and says whether a layer whose source has `frame_count` frames keeps them: at
// most kMaxWarpMarkers, each inside the source (after frame 0, before the last frame's end) on a
// finite beat above 0, frames and beats both strictly increasing. An empty list always fits.
bool SortedWarpMarkersFitSource(std::vector<WarpMarker>& markers, uint64_t frame_count);

}  // namespace quillvar::warp
