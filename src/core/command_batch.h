// The batch of commands one engine cycle takes from the command ring, with the coalescing of
// repeated fader-like edits: within an unbroken run of keyed commands only the last of each key runs.
// Thread: the core thread (the one consumer of the command ring).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "foundation/ui_bus.h"
#include "foundation/ui_command.h"

// A coalescing key: the command family's tag and up to three full 32-bit ids (track, scene or band or
// send, layer). Whole ids are kept so that tracks 1 and 65537 never merge.
struct CoalescingKey {
    uint32_t tag = 0;
    int32_t first = 0;
    int32_t second = 0;
    int32_t third = 0;
    bool operator==(const CoalescingKey&) const = default;
};

struct CoalescingKeyHash {
    size_t operator()(const CoalescingKey& k) const noexcept;
};

// The key of a command, or none when its kind is not coalesced (or it carries a request id and must
// be executed to be acknowledged).
std::optional<CoalescingKey> CoalescingKeyOf(UiCommand& cmd);

// Whether the command just taken ends the batch (a transport stop always; with an active engine also
// a full batch of 256 or the long-running kinds 63, 143 and 221).
bool CommandEndsBatch(int kind, size_t batchSize, bool engineActive);

inline constexpr size_t kMaxBatchWithActiveEngine = 256;

class CommandBatch {
public:
    CommandBatch();
    // Reserves the containers for a new cycle.
    void begin();
    // Takes commands from the ring by the batch rule; returns how many were taken.
    size_t take(UiCommandRing* ring, bool engineActive);
    // Destroys every command and empties the batch, the live flags and the key map.
    void clear();

    size_t size() const { return commands_.size(); }
    UiCommand& at(size_t index) { return commands_[index]; }
    bool live(size_t index) const { return live_[index] != 0; }

private:
    std::vector<UiCommand> commands_;
    std::vector<uint8_t> live_;
    std::unordered_map<CoalescingKey, size_t, CoalescingKeyHash> keys_;
};
