// Command batches and coalescing keys. Thread: the core thread.
#include "core/command_batch.h"

#include <utility>

namespace {

// Drains UI commands from a ring into a batch and marks the ones a later command makes redundant.
// Each popped command is looked up in the rule table; a match yields a key built from its tag and
// payload ids, and a newer command with the same key clears the older one's live flag. Entries are
// flagged rather than erased, so commands_ and live_ stay index-aligned and the positions held in
// keys_ remain valid. The three containers must therefore be cleared together between batches.
enum KeyIds { kTrackOnly, kTrackIndex, kLayer };

struct KeyRule {
    int kind;
    uint32_t tag;
    KeyIds ids;
    bool unlessRequestId;
};

// Tags are unique per row, so different kinds never replace each other. A kind added here must
// also join the matching integer sequence in CoalescingKeyOf, or its payload lookup yields null
// and it gets no key.
constexpr KeyRule kKeyRules[] = {
    {88, 0x01, kTrackOnly, false},  {90, 0x02, kTrackOnly, false},  {91, 0x03, kTrackOnly, false},
    {112, 0x04, kTrackOnly, false}, {115, 0x05, kTrackIndex, false}, {89, 0x06, kTrackOnly, false},
    {116, 0x07, kTrackIndex, false}, {189, 0x65, kLayer, false},    {191, 0x66, kLayer, false},
    {190, 0x67, kLayer, false},     {210, 0x68, kLayer, false},     {211, 0x69, kLayer, false},
    {207, 0x6A, kLayer, true},      {208, 0x6B, kLayer, true},      {209, 0x6C, kLayer, true},
    {212, 0x6D, kLayer, true},      {213, 0x6E, kLayer, true},      {198, 0x6F, kLayer, true},
    {214, 0x70, kLayer, true},      {215, 0x71, kLayer, true},      {195, 0x72, kLayer, false},
    {196, 0x73, kLayer, false},     {199, 0x74, kLayer, false},     {193, 0x75, kLayer, false},
    {222, 0xC9, kTrackOnly, false},
};

const KeyRule* FindRule(int kind) {
    for (const KeyRule& rule : kKeyRules) {
        if (rule.kind == kind) return &rule;
    }
    return nullptr;
}

// The payload of a keyed kind, through the record's raw storage: every keyed track kind carries
// TrackParamPayload and every keyed layer kind LayerParamPayload.
template <int... Ks>
const ui_cmd::LayerParamPayload* LayerPayload(UiCommand& cmd, std::integer_sequence<int, Ks...>) {
    const ui_cmd::LayerParamPayload* found = nullptr;
    ((found = found ? found : cmd.get_if<Ks>()), ...);
    return found;
}

template <int... Ks>
const ui_cmd::TrackParamPayload* TrackPayload(UiCommand& cmd, std::integer_sequence<int, Ks...>) {
    const ui_cmd::TrackParamPayload* found = nullptr;
    ((found = found ? found : cmd.get_if<Ks>()), ...);
    return found;
}

}  // namespace

size_t CoalescingKeyHash::operator()(const CoalescingKey& k) const noexcept {
    uint64_t h = 1469598103934665603ull;
    for (uint32_t v : {k.tag, static_cast<uint32_t>(k.first), static_cast<uint32_t>(k.second),
                       static_cast<uint32_t>(k.third)}) {
        h = (h ^ v) * 1099511628211ull;
    }
    return static_cast<size_t>(h);
}

std::optional<CoalescingKey> CoalescingKeyOf(UiCommand& cmd) {
    const KeyRule* rule = FindRule(cmd.kind());
    if (rule == nullptr) return std::nullopt;
    CoalescingKey key;
    key.tag = rule->tag;
    if (rule->ids == kLayer) {
        const ui_cmd::LayerParamPayload* p = LayerPayload(
            cmd, std::integer_sequence<int, 189, 190, 191, 193, 195, 196, 198, 199, 207, 208, 209, 210, 211, 212,
                                       213, 214, 215>{});
        if (p == nullptr) return std::nullopt;
        // A command carrying a request id gets no key, so no later command can supersede it.
        if (rule->unlessRequestId && !p->requestId.empty()) return std::nullopt;
        key.first = p->trackId;
        key.second = p->sceneId;
        key.third = p->layerId;
    } else {
        const ui_cmd::TrackParamPayload* p =
            TrackPayload(cmd, std::integer_sequence<int, 88, 89, 90, 91, 112, 115, 116, 222>{});
        if (p == nullptr) return std::nullopt;
        key.first = p->trackId;
        // For the other track kinds the index is left out of the key, so commands differing only
        // in index still coalesce.
        if (rule->ids == kTrackIndex) key.second = p->index;
    }
    return key;
}

// The batch size includes superseded commands, since take passes the full length of commands_.
bool CommandEndsBatch(int kind, size_t batchSize, bool engineActive) {
    if (kind == 1) return true;
    if (!engineActive) return false;
    return batchSize >= kMaxBatchWithActiveEngine || kind == 221 || kind == 143 || kind == 63;
}

CommandBatch::CommandBatch() { begin(); }

void CommandBatch::begin() {
    commands_.reserve(128);
    live_.reserve(128);
    if (keys_.bucket_count() < 256) keys_.rehash(256);
}

size_t CommandBatch::take(UiCommandRing* ring, bool engineActive) {
    if (ring == nullptr) return 0;
    size_t taken = 0;
    UiCommand cmd;
    while (ring->try_pop(cmd)) {
        ++taken;
        const size_t index = commands_.size();
        if (const std::optional<CoalescingKey> key = CoalescingKeyOf(cmd)) {
            auto [it, inserted] = keys_.try_emplace(*key, index);
            if (!inserted) {
                // With kind 88 for one track at positions 0 and 1, live_[0] becomes 0 and the key
                // moves to 1.
                live_[it->second] = 0;
                it->second = index;
            }
        } else {
            // An unkeyed command is a barrier: in the sequence 88, unkeyed, 88 for one track, both
            // 88s stay live, so no edit is dropped across it.
            keys_.clear();
        }
        // Read before the move below, which may leave cmd without its kind.
        const int kind = cmd.kind();
        commands_.push_back(std::move(cmd));
        live_.push_back(1);
        // Tested after the push, so the ending command belongs to this batch and later ones wait
        // in the ring.
        if (CommandEndsBatch(kind, commands_.size(), engineActive)) break;
    }
    return taken;
}

void CommandBatch::clear() {
    commands_.clear();
    live_.clear();
    keys_.clear();
}
