// UiCommand: the 128-byte record that carries one request for a session change to the core
// thread. Owned by one thread at a time: the producer, then a ring cell, then the core thread.
#pragma once

#include <cstdint>

#include "foundation/tagged_record.h"
#include "foundation/ui_command_payloads.h"

struct UiCommandTraits {
    using Kind = int16_t;
    static constexpr int kKindCount = 235;
    static constexpr std::size_t kPayloadBytes = ui_cmd::kPayloadBytes;
    static constexpr Kind kNoPayload = -1;
    template <int K>
    using PayloadOf = ui_cmd::PayloadOf<K>;
};

class UiCommand : public TaggedRecord<UiCommandTraits> {
public:
    UiCommand() noexcept = default;
    UiCommand(UiCommand&&) noexcept = default;
    UiCommand& operator=(UiCommand&&) noexcept = default;
};

static_assert(sizeof(UiCommand) == 128, "a UiCommand is a 128-byte record");

// In-place construction of the kinds that producers build whole.
inline void EmplaceUiCommandKind225(UiCommand& cmd, ui_cmd::LoadPluginPayload payload) {
    cmd.emplace<225>(std::move(payload));
}
