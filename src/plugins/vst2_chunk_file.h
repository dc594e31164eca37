// The state files of VST 2 plug-ins (".fxb"): the bank form with an opaque chunk ("CcnK"/"FBCh", a
// 160-byte big-endian header and the plug-in's bytes), and, for plug-ins that keep no chunk, the
// program form with parameter values ("CcnK"/"FxCk"). Writing goes to a private temporary file next to
// the target, renamed over it once whole. Runs on the caller's thread (the user-interface thread).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr size_t kVst2BankHeaderBytes = 160;
inline constexpr size_t kVst2ProgramHeaderBytes = 56;

struct Vst2BankIdentity {
    int32_t uniqueId = 0;
    int32_t version = 0;
    int32_t numPrograms = 0;
};

std::array<uint8_t, kVst2BankHeaderBytes> BuildVst2BankHeader(const Vst2BankIdentity& id, int32_t chunk_size);

// Writes `bytes` to `path` through a temporary file in the same folder and a rename; on failure nothing
// is left behind, the target is untouched and `error` names the step ("open_failed", "write_failed").
bool WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error);

// The bank file for one opaque chunk.
std::vector<uint8_t> BuildVst2BankFile(const Vst2BankIdentity& id, const void* chunk, size_t size);
// The program file for a plug-in without chunks: its parameter values in order.
std::vector<uint8_t> BuildVst2ParameterFile(const Vst2BankIdentity& id, const std::vector<float>& values);

enum class Vst2StateKind {
    Chunk,       // hand `bytes` to the plug-in as its chunk
    Parameters,  // set `values` as the plug-in's parameters
    Refused,     // nothing to apply; `error` says why
};

struct Vst2StateFile {
    Vst2StateKind kind = Vst2StateKind::Refused;
    std::vector<uint8_t> bytes;
    std::vector<float> values;
    // "open_failed", "empty_file", "too_large", "short_read", "bad_parameter_count".
    std::string error;
};

// Reads a state file. A bank whose header passes gives its chunk; any other file (no header, a header
// that does not match, a chunk size out of range) is a raw chunk, whole; a program file gives its
// parameter values.
Vst2StateFile ReadVst2StateFile(const std::string& path);
