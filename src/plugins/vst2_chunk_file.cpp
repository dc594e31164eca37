// VST 2 state files: building, atomic writing and reading. Caller's thread.
#include "plugins/vst2_chunk_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

#include "foundation/regular_file.h"
#include "platform/folders.h"
#include "plugins/vst2_abi.h"

namespace {

// These codes go through PutBe32, so the four letters stand in reading order in the file. The
// first marks the container at offset 0; the other two stand at offset 8 and choose between the
// bank and the parameter form.
constexpr int32_t kChunkMagic = vst2::FourCc('C', 'c', 'n', 'K');
constexpr int32_t kBankChunkMagic = vst2::FourCc('F', 'B', 'C', 'h');
constexpr int32_t kProgramParamsMagic = vst2::FourCc('F', 'x', 'C', 'k');
// Files the host reads whole; larger ones are not state files it wrote.
constexpr int64_t kMaxStateFileBytes = std::numeric_limits<int32_t>::max();

// Shifts an unsigned copy, so a negative value keeps its two's complement bits. 252 becomes 00 00
// 00 FC, whatever the byte order of the machine.
void PutBe32(uint8_t* out, int32_t value) {
    const auto u = static_cast<uint32_t>(value);
    out[0] = static_cast<uint8_t>(u >> 24);
    out[1] = static_cast<uint8_t>(u >> 16);
    out[2] = static_cast<uint8_t>(u >> 8);
    out[3] = static_cast<uint8_t>(u);
}

// Each byte is widened to unsigned before the shift; a byte of 0x80 or more shifted by 24 as a
// plain int would not fit the signed type.
int32_t GetBe32(const uint8_t* in) {
    return static_cast<int32_t>((static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
                                (static_cast<uint32_t>(in[2]) << 8) | static_cast<uint32_t>(in[3]));
}

// A write may take less than asked: if 600 of 1000 bytes are accepted, the loop goes on at byte
// 600 with 400 left. An interrupted call is repeated, and a result of zero counts as failure so
// the loop cannot spin.
bool WriteAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// The size at offset 4 counts what follows the first 8 bytes. A chunk of 100 bytes gives 252 there
// (100 + 152), 100 at offset 156 and a file of 260 bytes. The sum must fit an int32_t, so callers
// bound the chunk first. Bytes 32 to 155 stay zero.
std::array<uint8_t, kVst2BankHeaderBytes> BuildVst2BankHeader(const Vst2BankIdentity& id,
                                                              int32_t chunk_size) {
    std::array<uint8_t, kVst2BankHeaderBytes> h{};
    PutBe32(&h[0], kChunkMagic);
    PutBe32(&h[4], chunk_size + static_cast<int32_t>(kVst2BankHeaderBytes - 8));
    PutBe32(&h[8], kBankChunkMagic);
    PutBe32(&h[12], 2);
    PutBe32(&h[16], id.uniqueId);
    PutBe32(&h[20], id.version);
    PutBe32(&h[24], id.numPrograms);
    PutBe32(&h[28], 0);
    PutBe32(&h[156], chunk_size);
    return h;
}

// The chunk is copied, so the plug-in's buffer need not outlive the call. The size is narrowed to
// int32_t, which SaveChunk makes sure of beforehand.
std::vector<uint8_t> BuildVst2BankFile(const Vst2BankIdentity& id, const void* chunk, size_t size) {
    const auto header = BuildVst2BankHeader(id, static_cast<int32_t>(size));
    std::vector<uint8_t> out(header.begin(), header.end());
    const auto* bytes = static_cast<const uint8_t*>(chunk);
    out.insert(out.end(), bytes, bytes + size);
    return out;
}

// Three values give 56 + 12 = 68 bytes, with 60 in the size field and 3 in the count at offset 24.
std::vector<uint8_t> BuildVst2ParameterFile(const Vst2BankIdentity& id, const std::vector<float>& values) {
    std::vector<uint8_t> out(kVst2ProgramHeaderBytes + 4 * values.size(), 0);
    PutBe32(&out[0], kChunkMagic);
    PutBe32(&out[4], static_cast<int32_t>(out.size() - 8));
    PutBe32(&out[8], kProgramParamsMagic);
    PutBe32(&out[12], 1);
    PutBe32(&out[16], id.uniqueId);
    PutBe32(&out[20], id.version);
    PutBe32(&out[24], static_cast<int32_t>(values.size()));
    // 28..55: the program name, left empty.
    for (size_t i = 0; i < values.size(); ++i) {
        // The float's bits travel through an integer so that PutBe32 can order them: 1.0 is stored
        // as 3F 80 00 00.
        int32_t bits = 0;
        std::memcpy(&bits, &values[i], 4);
        PutBe32(&out[kVst2ProgramHeaderBytes + 4 * i], bits);
    }
    return out;
}

bool WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error) {
    // Process id and counter together keep concurrent writers, in this process or another, from
    // choosing the same temporary name.
    static std::atomic<uint64_t> sequence{0};
    const std::filesystem::path target(path);
    const std::filesystem::path temp =
        target.parent_path() / ("." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) +
                                "-" + std::to_string(sequence.fetch_add(1)));
    const int fd = CreatePrivateFileExclusive(temp);
    if (fd < 0) {
        if (error != nullptr) *error = "open_failed";
        return false;
    }
    bool ok = WriteAll(fd, bytes.data(), bytes.size());
    // The call stands left of `&& ok`, so sync and close run even after a failed write and the
    // descriptor is not leaked. Syncing before the rename puts the contents on disk before the
    // target name points at them.
    ok = (::fsync(fd) == 0) && ok;
    ok = (::close(fd) == 0) && ok;
    std::error_code ec;
    if (ok) {
        std::filesystem::rename(temp, target, ec);
        ok = !ec;
    }
    if (!ok) {
        std::filesystem::remove(temp, ec);
        if (error != nullptr) *error = "write_failed";
    }
    return ok;
}

Vst2StateFile ReadVst2StateFile(const std::string& path) {
    Vst2StateFile result;
    std::string text;
    std::string why;
    if (!ReadRegularFile(path, text, &why, static_cast<size_t>(kMaxStateFileBytes))) {
        result.error = why.rfind(kRegularFileTooLarge, 0) == 0 ? "too_large" : "open_failed";
        return result;
    }
    if (text.empty()) {
        result.error = "empty_file";
        return result;
    }
    std::vector<uint8_t> all(text.begin(), text.end());
    const auto size = static_cast<int64_t>(all.size());
    // Twelve bytes cover both codes, at offsets 0 and 8. The size field between them is not
    // checked.
    const bool framed = all.size() >= 12 && GetBe32(&all[0]) == kChunkMagic;
    if (framed && GetBe32(&all[8]) == kProgramParamsMagic && all.size() >= kVst2ProgramHeaderBytes) {
        const int32_t count = GetBe32(&all[24]);
        // Dividing the room by 4 avoids an overflowing multiplication. A file of 68 bytes has room
        // for 3 values, so a count of 4 is refused.
        if (count < 0 || static_cast<size_t>(count) > (all.size() - kVst2ProgramHeaderBytes) / 4) {
            result.error = "bad_parameter_count";
            return result;
        }
        result.values.resize(static_cast<size_t>(count));
        for (int32_t i = 0; i < count; ++i) {
            const int32_t bits = GetBe32(&all[kVst2ProgramHeaderBytes + 4 * static_cast<size_t>(i)]);
            std::memcpy(&result.values[static_cast<size_t>(i)], &bits, 4);
        }
        result.kind = Vst2StateKind::Parameters;
        return result;
    }
    if (framed && all.size() >= kVst2BankHeaderBytes && GetBe32(&all[8]) == kBankChunkMagic) {
        const int32_t n = GetBe32(&all[156]);
        // Bytes after the chunk are ignored. A size of zero, below zero or past the end of the
        // file falls through to the raw case below.
        if (n > 0 && static_cast<int64_t>(n) <= size - static_cast<int64_t>(kVst2BankHeaderBytes)) {
            result.bytes.assign(all.begin() + kVst2BankHeaderBytes, all.begin() + kVst2BankHeaderBytes + n);
            result.kind = Vst2StateKind::Chunk;
            return result;
        }
    }
    result.bytes = std::move(all);
    result.kind = Vst2StateKind::Chunk;
    return result;
}
