// Small text, time, number and random helpers shared across the program: UTF-8 <-> UTF-16
// conversion, the timestamp tag of new recordings, a linear range map and the 15-bit random
// values used for layer panning and recording offsets. Any thread; the only shared state is the
// random generator, which is lock-free.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

// UTF-8 to UTF-16. Never fails: every ill-formed part of the input (stray continuation bytes,
// bytes that never start a sequence, overlong forms, encoded surrogates, code points above
// U+10FFFF, sequences cut short) becomes one U+FFFD per maximal subpart, as browsers decode.
std::u16string ToWide(std::string_view utf8);

// UTF-16 to UTF-8. Never fails: an unpaired surrogate becomes U+FFFD.
std::string ToUtf8(std::u16string_view utf16);

// "YYMMDD_HHMMSS" (13 characters) of the current local time, for names of new recordings.
std::string MakeTimestampTag();
// The same tag for a given calendar time, in local time.
std::string MakeTimestampTag(std::time_t when);

// Maps value linearly from [inMin, inMax] to [outMin, outMax] in single precision, without
// clamping. An empty input range gives outMin.
float MapRange(float value, float inMin, float inMax, float outMin, float outMax);

// Seeds the process's generator once, from the steady clock; later calls do nothing.
void EnsureRandomSeeded();
// Strictly between 0 and 1 (from 2^-16 to 1 - 2^-16).
float RandomUnitFloat();
// Uniform in [min(a, b), max(a, b)], bounds included; a and b may come in either order.
int32_t RandomIntInRange(int32_t a, int32_t b);

// The next raw value of the generator, 0..32767 (seeds first when needed).
int32_t NextRandom15();
// The mappings the two random functions apply to one raw value r (0..32767); exposed so that the
// extreme draws can be checked directly.
float UnitFloatFromRandomDraw(int32_t r);
int32_t IntInRangeFromRandomDraw(int32_t a, int32_t b, int32_t r);
