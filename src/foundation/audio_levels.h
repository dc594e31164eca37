// The bound every level (a linear gain factor: a volume, a gain, a feedback amount, a click level)
// is held to, wherever it comes from. Header only; any thread, the audio paths included.
#pragma once

#include <algorithm>
#include <cmath>

// +24 dB. Levels are multiplied per sample along a chain (layer, track, send, master); with each
// factor within 16 even eight of them stay near 4.3e9, far below the float range, so a level sent
// as 3e38 can never turn a block into infinities.
inline constexpr float kMaxAudioLevel = 16.0f;

// `value` with its magnitude held to kMaxAudioLevel (the sign, where a caller gives it a meaning,
// is kept). Not-finite values are the caller's to refuse.
inline float BoundAudioLevel(float value) { return std::clamp(value, -kMaxAudioLevel, kMaxAudioLevel); }
