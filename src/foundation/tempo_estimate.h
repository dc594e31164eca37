// Guessing the bar count and tempo of a loop recorded or imported without a known tempo, assuming
// 4 beats per bar. Pure functions; any thread.
#pragma once

// Tempo in beats per minute of a loop of `length` frames spanning `bars` bars at `sample_rate`;
// 0 when the inputs are unusable (not positive or not finite).
double BpmFromLengthAndBars(int length, double bars, double sample_rate);

// Picks, from the power-of-two bar counts 1..1024 and then 1/16..1/2, the one whose tempo lies in
// [lowest, highest] and is nearest to `preferred` (the earlier candidate wins a tie). When none is
// in range, the nearest of all is taken. Stores the chosen tempo in *out_bpm when given and
// returns the chosen bars (0 only when no tempo could be compared at all).
double EstimateBpmFromLength(int length, double lowest, double highest, double preferred, double* out_bpm,
                             double sample_rate);

// The estimate with the range 1..999 and the preference 120; writes 1 bar and 120 BPM in place of
// unusable results. Either output may be null.
void EstimateBpmAndBars(int length, double* out_bars, double* out_bpm, double sample_rate);
