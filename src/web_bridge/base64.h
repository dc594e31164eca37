// Base64 text from the page (dropped and uploaded files) to bytes. Any thread; keeps no state.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

// Decodes the standard alphabet ("+", "/"). White space (space, tab, CR, LF) is skipped anywhere;
// "=" padding is accepted only at the end, and a missing final padding is tolerated. Any other
// character, padding inside the text or a final group of one character refuses the text (false,
// `out` empty). Empty text decodes to zero bytes.
bool DecodeBase64(std::string_view text, std::vector<uint8_t>& out);
