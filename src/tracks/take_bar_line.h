// A take's two ends on a bar line. The bar handler runs after the block that crossed the line, so a
// take started or ended there would begin or end on that block's edge instead, up to a block off the
// bar: a take would then hold a whole number of blocks rather than of bars, and its loop, restarted at
// its own length, would drift off the bar. These put both ends on the line's own frame. Core thread,
// in the bar handler: no allocation.
#pragma once

#include <cstdint>

class Layer;
class Track;

// A take the bar handler started: the last `frames` frames of the block just rendered lie at or past
// the bar line and become the take's first frames.
void CaptureBarLineLeadIn(Track& track, Layer& layer, int32_t frames);

// A take the bar handler ended on a line `frames` before the next block: its loop began on that line,
// so it plays on from that far in, faded in from silence.
void StartLayerPastBarLine(Layer& layer, int32_t frames);
