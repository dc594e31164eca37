// UiEvent: the record that carries one piece of engine news to the event pump. A tagged union as
// large as its largest alternative; owned by one thread at a time (publisher, ring cell, pump).
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "foundation/tagged_record.h"
#include "foundation/ui_event_payloads.h"

namespace ui_evt {
inline constexpr int kAlternativeCount = 58;

template <std::size_t... I>
constexpr std::size_t MaxPayloadBytes(std::index_sequence<I...>) {
    return std::max({sizeof(typename PayloadOf<static_cast<int>(I)>::type)...});
}

// The alternative whose payload type is P; -1 when no alternative or several (EmptyEvent) carry it.
template <typename P, std::size_t... I>
constexpr int FindAlternative(std::index_sequence<I...>) {
    int found = -1;
    int matches = 0;
    ((std::is_same_v<P, typename PayloadOf<static_cast<int>(I)>::type>
          ? (found = static_cast<int>(I), ++matches)
          : 0),
     ...);
    return matches == 1 ? found : -1;
}
template <typename P>
inline constexpr int kAlternativeOf = FindAlternative<P>(std::make_index_sequence<kAlternativeCount>{});
}  // namespace ui_evt

struct UiEventTraits {
    using Kind = uint8_t;
    static constexpr int kKindCount = ui_evt::kAlternativeCount;
    static constexpr Kind kNoPayload = 255;
    template <int K>
    using PayloadOf = ui_evt::PayloadOf<K>;
    static constexpr std::size_t kPayloadBytes =
        (ui_evt::MaxPayloadBytes(std::make_index_sequence<kKindCount>{}) + 7) / 8 * 8;
};

class UiEvent : public TaggedRecord<UiEventTraits> {
public:
    UiEvent() noexcept = default;
    UiEvent(UiEvent&&) noexcept = default;
    UiEvent& operator=(UiEvent&&) noexcept = default;

    uint8_t index() const { return kind(); }

    // Ends the life of the payload's owned members while keeping the index, as the pump and the
    // publishers do once they are done with an event.
    void reset() { reset_payload(); }
};

inline void EmplaceInfoMessageEvent(UiEvent& evt, int32_t trackId, int32_t code, std::string text) {
    evt.emplace<51>(InfoMessage{trackId, code, std::move(text)});
}

inline void EmplaceStructureChangedEvent(UiEvent& evt, std::string reason) {
    evt.emplace<18>(SessionStructureChanged{std::move(reason)});
}
