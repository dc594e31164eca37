// Undo and redo through the core thread's history commands: a seeded run of recorded edits undone to
// the start and redone to the end, labels and lists, gestures undone as one step, jumps (refused when
// stale, published once), the row-overwrite undo that checks its snapshot first and the engine pause
// that leaves a held engine held.
#include "core/session_history_apply.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "core/commands_clip_import.h"
#include "core/core_commands.h"
#include "core/engine_session.h"
#include "core/session_history.h"
#include "core/track_mixer_commands.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/ui_bus.h"
#include "song/session_structure.h"
#include "song/song_records.h"
#include "tracks/metro.h"
#include "tracks/midi_clip.h"

namespace {

// Used both for the silent session and for the imported samples, so the clips come in at the
// session's own rate.
constexpr int kRate = 48000;

// What undo and redo must give back: every session value the recorded edits touch.
struct UndoableState {
    double bpm = 0, originalSpeed = 0, bpmNoteBase = 0;
    double metroVolume = 0;
    bool metroMuted = false, routeToPfl = false;
    int32_t masterClip = -1;
    std::vector<std::string> chainIds;
    bool chainEnabled = false, chainAuto = false, chainLoop = false, chainRecordLoop = false;
    std::string chainMode;
    int32_t chainCursor = 0;
    int32_t scenes = 0;
    std::vector<std::string> sceneNames;
    // Per track: id, settings, then per cell the layers in use (id, clip id, MIDI length and events).
    std::vector<std::tuple<int32_t, std::string, std::vector<std::vector<std::string>>>> tracks;
    // Clips that entered the pool on their own (not with a layer).
    std::vector<int32_t> keptClips;
    // Compares member by member and the doubles exactly, so undo has to give back the very value
    // it replaced, not one that is merely near it.
    bool operator==(const UndoableState&) const = default;
};

// Every track setting the recorded edits touch. The layers' own reverse flags are left out: undoing
// "Set Track Reverse" gives every layer the track's former flag, as the entry keeps no flag per layer.
std::string TrackSettings(Track& t) {
    std::ostringstream out;
    std::vector<int> in, outs;
    t.get_audio_io_channels(in, outs);
    out << t.get_name() << " v" << t.volume << " g" << t.gain << " p" << t.pan << " fb" << t.feedback << " m"
        << t.mon << " fade" << t.fade_in << "/" << t.fade_out << " eq";
    for (float db : t.eq_gain_db) out << db << ",";
    out << " fx";
    // A send prints its level and then "pre," or a bare comma, so 0.3 reads as "0.3pre," or
    // "0.3,". A changed pre flag shows up even when the level is the same.
    for (int i = 0; i < 4; ++i) out << t.get_fx_send(i) << (t.is_fx_pre(i) ? "pre," : ",");
    out << " mute" << t.muted << " solo" << t.solo << " arm" << t.is_armed() << " spread" << t.autospread
        << " rnd" << t.layers_random_panning << " lock" << t.play_lock << " od" << t.continuous_overdub
        << " pfl" << t.pfl << " mon" << t.monitor_style << "/" << t.monitor_auto_behavior << " midiOut"
        << t.midi_output_mode << " rev" << t.reverse << " rm" << t.record_monitor << "/"
        << t.content_type.load() << "/" << t.rm_start_with_master << t.rm_start_with_transport
        << t.rm_link_start << "/" << t.rm_max_record_seconds << " q" << t.quantize_mode << " cur"
        << t.current_scene << " int" << t.internal_input_mode << "/" << t.internal_input_source_track_id
        << "/" << t.internal_input_tap_point << " target" << t.get_output_target() << " in";
    for (int c : in) out << c << ",";
    out << " out";
    for (int c : outs) out << c << ",";
    {
        // The device name and id are read under the track's own mutex, and the block lets go of it
        // before the text is returned. Capture already holds the song mutex here, so the order is
        // song first, then track.
        std::lock_guard<std::mutex> lock(t.midi_input_mutex);
        out << " midiIn" << t.midi_input_device_name << "/" << t.midi_input_device_id;
    }
    return out.str();
}

UndoableState Capture(Song& song) {
    // Held for the whole read, so that the values belong to one moment of the session. The mutex
    // is recursive, which lets song methods that take it again be called from here.
    std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
    UndoableState s;
    s.bpm = song.get_bpm();
    s.originalSpeed = song.original_song_speed;
    s.bpmNoteBase = song.tempo_copy;
    s.metroVolume = song.metro->volume;
    s.metroMuted = song.metro->is_muted;
    s.routeToPfl = song.routeToPfl;
    s.masterClip = song.master_clip_id;
    s.chainIds = song.get_scene_chain_ids();
    s.chainEnabled = song.is_scene_chain_enabled();
    s.chainAuto = song.is_scene_chain_auto_enabled();
    s.chainLoop = song.is_scene_chain_loop_enabled();
    s.chainRecordLoop = song.is_scene_chain_record_loop_enabled();
    s.chainMode = song.get_scene_chain_auto_mode();
    s.chainCursor = song.get_scene_chain_cursor();
    s.scenes = song.TotalScenes;
    s.sceneNames = song.SceneNames;
    // Tracks are read in session order, so a track that undo puts back at the wrong place makes
    // the states differ even when its own settings are right.
    for (Track* t : song.tracks) {
        std::vector<std::vector<std::string>> cells;
        for (size_t row = 0; row < t->scenes.size(); ++row) {
            const Scene* cell = t->scenes[row];
            std::vector<std::string> used;
            // A cell that does not know its own row or track would be published or rendered wrongly.
            if (cell == nullptr || cell->id != static_cast<int>(row) || cell->owner_track != t)
                used.emplace_back("misplaced cell");
            if (cell != nullptr) {
                for (Layer* l : cell->layers) {
                    // A free layer is an unused slot. Undo may leave such a slot behind where the
                    // cell had none before, and that must not count as a difference.
                    if (l->free) continue;
                    // Layer 12 playing clip 7 reads "12:7". With a MIDI clip of 2400 samples and
                    // two events in place of audio it reads "12:-1:midi2400/2". The events are
                    // compared by their number, not by their content.
                    std::string text =
                        std::to_string(l->Id) + ":" + std::to_string(l->clip != nullptr ? l->clip->id : -1);
                    if (l->midiClip != nullptr)
                        text += ":midi" + std::to_string(l->midiClip->LengthSamples) + "/" +
                                std::to_string(l->midiClip->events.size());
                    used.push_back(std::move(text));
                }
            }
            cells.push_back(std::move(used));
        }
        s.tracks.emplace_back(t->id, TrackSettings(*t), std::move(cells));
    }
    // Ids are taken in pool order, so a clip that comes back at another position of the pool also
    // counts as a difference.
    for (AudioClip* clip : song.audio_clip_pool)
        if (clip != nullptr && clip->KeepInPool) s.keptClips.push_back(clip->id);
    return s;
}

// A readable form, so that a difference shows which value undo or redo missed.
std::string Describe(const UndoableState& s) {
    // A stream prints six significant digits by default, so 120.00001 and 120 read the same here.
    // The text serves to show a difference; the exact check is the comparison operator of the
    // struct.
    std::ostringstream out;
    out << "bpm=" << s.bpm << " speed=" << s.originalSpeed << " base=" << s.bpmNoteBase
        << " metro=" << s.metroVolume << "/" << s.metroMuted << "/" << s.routeToPfl
        << " master=" << s.masterClip << " chain=[";
    for (const std::string& id : s.chainIds) out << id << " ";
    // The four flags print as one run of digits in the order enabled, auto, loop, record loop:
    // 1010 is a chain that is enabled and loops, without auto and record loop.
    out << "] " << s.chainEnabled << s.chainAuto << s.chainLoop << s.chainRecordLoop << " " << s.chainMode
        << " " << s.chainCursor << " scenes=" << s.scenes << " names=[";
    for (const std::string& n : s.sceneNames) out << n << ",";
    out << "]\n";
    for (const auto& [id, name, cells] : s.tracks) {
        out << "track " << id << " " << name << ":";
        for (const auto& cell : cells) {
            out << " {";
            for (const std::string& layer : cell) out << layer << " ";
            out << "}";
        }
        out << "\n";
    }
    out << "kept clips:";
    for (int32_t id : s.keptClips) out << " " << id;
    return out.str();
}

// A silent session with a history attached to it. Tests send commands through Run, as the core
// thread would get them, then look at the song, at the two stacks, at the states the history
// published and at the events left in the queue.
class HistoryApply : public ::testing::Test {
public:
    HistoryApply() {
        // The queues come first, because commands post their events there and Events reads them
        // back. The destructor takes them down last, after the history has been emptied.
        CreateUiBusQueues();
        PublishPreferencesSnapshot(SongSettings{});
        s.UseSilentShape(kRate, 256);
        ctx.song = s.song.get();
        ctx.history = &history;
        ctx.audio_server = s.server;
        // The context points at the song and the history, and the history needs the song as well,
        // because undo changes the song itself. Both must be set before the first command runs.
        history.set_song(s.song.get());
        history.set_state_publisher(
            [this](const SessionHistory& h) { published.push_back(h.build_state()); });
    }
    ~HistoryApply() override {
        // Cleared in the body, while the members are still alive: whatever the entries hold is let
        // go while the song exists, and a state published on the way can still be stored.
        history.clear_all();
        DestroyUiBusQueues();
    }

    Track* AddTrack(int id, int rows = 4) {
        Track* t = s.AddTrack(id);
        // Taken after the session has made the track, for the cells alone. The loop starts at the
        // number of cells the track already has, so existing cells stay. Each new one gets its own
        // row number, which Capture checks against its position.
        std::lock_guard<std::recursive_mutex> lock(s.song->song_mutex);
        for (int row = static_cast<int>(t->scenes.size()); row < rows; ++row)
            t->scenes.push_back(CreateCellForTrack(s.song.get(), t, row));
        return t;
    }

    void SetRows(int rows) {
        // Row count and names change under one lock, so nobody who takes the song mutex sees rows
        // without names.
        std::lock_guard<std::recursive_mutex> lock(s.song->song_mutex);
        s.song->set_num_scenes(rows);
        // A session always has a name for every row.
        FitSceneNamesToRows(*s.song);
    }

    static ui_cmd::AudioImportRecord Record(int frames, const char* path) {
        ui_cmd::AudioImportRecord r;
        r.path = path;
        // Two interleaved channels take two values per frame: 4800 frames become 9600 samples of
        // 0.25, a tenth of a second at 48000 Hz.
        r.samples.assign(static_cast<size_t>(frames) * 2, 0.25f);
        r.frames = frames;
        r.channels = 2;
        r.sampleRate = kRate;
        return r;
    }

    // Offers the command to one group of handlers after another and stops at the first that takes
    // it. The answer of the last group is dropped, so a command that nobody takes passes without a
    // word: a test has to check an effect, not just that Run came back.
    void Run(UiCommand& cmd) {
        if (ExecuteSessionHistoryCommandCore(ctx, cmd)) return;
        if (ExecuteTransportCommandCore(ctx, cmd)) return;
        if (ExecuteSceneLaunchCommandCore(ctx, cmd)) return;
        if (ExecuteTrackMixerCommandCore(ctx, follow, cmd)) return;
        if (ExecuteSessionStructureCommandCore(ctx, cmd)) return;
        ExecuteClipImportCommandCore(ctx, cmd);
    }
    // The number picks the command: 120 undoes a step and 121 redoes one. Both go through Run and
    // not straight to the history, so that the pause of the engine, the events and the published
    // state are tested along with the change.
    void Undo() {
        UiCommand cmd;
        cmd.emplace<120>();
        Run(cmd);
    }
    void Redo() {
        UiCommand cmd;
        cmd.emplace<121>();
        Run(cmd);
    }
    // Revision and generation say which state of the history the caller was looking at. If either
    // no longer matches, the jump is refused, so a test passes the current values unless it wants
    // a refusal.
    void Jump(bool redo, uint32_t steps, uint64_t revision, uint64_t generation) {
        UiCommand cmd;
        cmd.emplace<122>(
            ui_cmd::SessionHistoryJumpPayload{static_cast<uint8_t>(redo), steps, revision, generation});
        Run(cmd);
    }
    // Command 123 opens a gesture and 124 closes it. Edits run in between are filed under its id
    // and later undone as one step. An end must carry the id of the begin, or the gesture stays
    // open.
    void Gesture(bool begin, uint64_t id) {
        UiCommand cmd;
        if (begin)
            cmd.emplace<123>().gestureId = id;
        else
            cmd.emplace<124>().gestureId = id;
        Run(cmd);
    }
    void Tempo(double bpm) {
        UiCommand cmd;
        cmd.emplace<10>(ui_cmd::TempoSetPayload{bpm, 0});
        Run(cmd);
    }
    void MetronomeVolume(float v) {
        UiCommand cmd;
        cmd.emplace<15>(ui_cmd::MetronomeVolumePayload{v});
        Run(cmd);
    }
    void OriginalSpeed(double bpm) {
        UiCommand cmd;
        cmd.emplace<23>(ui_cmd::OriginalSongSpeedPayload{bpm});
        Run(cmd);
    }

    // Empties the queue: an event is seen once and then gone. Calling this and ignoring the result
    // is how a test drops what earlier commands posted.
    static std::vector<UiEvent> Events() {
        std::vector<UiEvent> out;
        UiEvent evt;
        while (TryPopUiEvent(evt)) out.push_back(std::move(evt));
        return out;
    }
    // Keeps the reasons of event 18 in the order posted and passes over other events. Since Events
    // has already drained the queue, an expected list of one reason also proves that no second
    // structure event was sent.
    static std::vector<std::string> StructureReasons(const std::vector<UiEvent>& events) {
        std::vector<std::string> out;
        for (const UiEvent& e : events)
            if (const auto* p = e.get_if<18>()) out.emplace_back(p->reason);
        return out;
    }

    // Declared first and so destroyed last: the history and the context below hold pointers into
    // this session.
    EngineSession s;
    SessionHistory history;
    CoreCommandContext ctx;
    TrackArmFollowState follow;
    // One element per publication, so the size before and after a command tells how often the
    // history published.
    std::vector<SessionHistoryState> published;
};

// One recorded edit picked at random from every kind the engine records so far.
void RandomEdit(HistoryApply* t, std::mt19937& rng, int step);

TEST_F(HistoryApply, RandomEditsUndoneToTheStartAndRedoneToTheEnd) {
    for (unsigned seed : {1u, 7u, 2024u}) {
        SCOPED_TRACE(seed);
        // Entries of the pass before must go before the rows are set anew, because they describe
        // rows and cells of a session shape that no longer holds.
        history.clear_all();
        SetRows(4);
        // The three seeds share one fixture, so the tracks are built on the first pass alone. The
        // later seeds start from the session that the redo of the pass before has left, with its
        // rows set back to four.
        if (s.song->tracks.empty()) {
            // Ids and automatic names as the session numbers them, so that renumbering after a move or
            // a delete has names to follow; the third track is a MIDI track with material to convert.
            for (int id = 0; id < 3; ++id) AddTrack(id)->set_name("Track " + std::to_string(id + 1));
            Track* midi = s.song->tracks[2];
            midi->set_content_type(kTrackMidi);
            // Rows 0 and 2 get clips of 2400 and 7200 samples, 2400 x (row + 1), so that a
            // conversion that mixed up the rows would show. Row 1 stays empty between them.
            for (int row : {0, 2}) {
                Layer* layer = midi->scenes[static_cast<size_t>(row)]->add_layer();
                layer->midiClip = new MidiClip();
                layer->midiClip->set_notes({MidiEvent{0x90, 60, 100, 0}, MidiEvent{0x80, 60, 0, 100}},
                                           2400 * (row + 1));
            }
            // The first clip of a session fixes its tempo for good, outside the history.
            UiCommand first;
            first.emplace<178>(ui_cmd::ClipImportCommandPayload{1, 3, Record(4800, "/x/first.wav")});
            Run(first);
            ASSERT_GE(s.song->master_clip_id, 0);
            history.clear_all();
        }
        std::mt19937 rng(seed);
        const UndoableState start = Capture(*s.song);
        // The number of edits comes from the same seeded generator as the edits, so a failing seed
        // can be run again and takes the same path.
        const int edits = std::uniform_int_distribution<int>(20, 128)(rng);
        for (int i = 0; i < edits; ++i) RandomEdit(this, rng, i);
        ASSERT_LE(history.undoStack.size(), SessionHistory::kMaxEntries);
        const UndoableState end = Capture(*s.song);
        const size_t recorded = history.undoStack.size();
        ASSERT_GT(recorded, 0u);

        // One undo per step: a gesture's entries go back together.
        for (size_t i = 0; i < recorded && !history.undoStack.empty(); ++i) Undo();
        EXPECT_TRUE(history.undoStack.empty());
        EXPECT_EQ(history.redoStack.size(), recorded);
        // The text is compared first because its failure shows which value is off. The exact
        // comparison after it catches what the rounding of the text hides.
        EXPECT_EQ(Describe(Capture(*s.song)), Describe(start)) << "undo of all did not restore the start";
        EXPECT_TRUE(Capture(*s.song) == start);

        // The count bounds the loop along with the empty check: an entry that cannot be applied
        // yet may stay on its stack, and the test must then fail instead of running for ever.
        // Gestures move several entries per call, so the loop often ends early.
        for (size_t i = 0; i < recorded && !history.redoStack.empty(); ++i) Redo();
        EXPECT_TRUE(history.redoStack.empty());
        EXPECT_EQ(history.undoStack.size(), recorded);
        EXPECT_EQ(Describe(Capture(*s.song)), Describe(end)) << "redo of all did not restore the end";
        EXPECT_TRUE(Capture(*s.song) == end);
        // Nothing looks at this pass's events; they are dropped so that the next seed starts with
        // an empty queue.
        Events();
    }
}

// Every edit undone and redone at once after it was made: a difference names the edit that caused it.
class EachEdit : public HistoryApply, public ::testing::WithParamInterface<unsigned> {};

TEST_P(EachEdit, IsUndoneAndRedoneOnItsOwn) {
    const unsigned seed = GetParam();
    for (int id = 0; id < 3; ++id) AddTrack(id)->set_name("Track " + std::to_string(id + 1));
    SetRows(4);
    Track* midi = s.song->tracks[2];
    midi->set_content_type(kTrackMidi);
    Layer* layer = midi->scenes[1]->add_layer();
    layer->midiClip = new MidiClip();
    layer->midiClip->set_notes({MidiEvent{0x90, 60, 100, 0}, MidiEvent{0x80, 60, 0, 100}}, 2400);
    // The first clip of a session fixes its tempo for good, outside the history.
    UiCommand first;
    first.emplace<178>(ui_cmd::ClipImportCommandPayload{1, 3, Record(4800, "/x/first.wav")});
    Run(first);
    history.clear_all();
    std::mt19937 rng(seed);
    for (int i = 0; i < 300; ++i) {
        // Far from the cap, so that the entries an edit files can be counted.
        if (history.undoStack.size() > 100) history.clear_all();
        const UndoableState before = Capture(*s.song);
        const size_t entries = history.undoStack.size();
        // The label of the newest entry is kept next to the count, as the two together tell
        // whether the edit filed anything.
        const std::string top = entries > 0 ? SessionHistoryActionName(history.undoStack.back(), false) : "";
        RandomEdit(this, rng, i);
        // The same count and the same label on top mean that there is nothing new to undo, as when
        // a draw asks for a seventh track and returns. An undo here would take back an older edit
        // and be compared with the wrong state.
        if (history.undoStack.size() == entries &&
            (entries == 0 || SessionHistoryActionName(history.undoStack.back(), false) == top))
            continue;
        const std::string name = SessionHistoryActionName(history.undoStack.back(), false);
        // Unlocking a track makes it follow the session's row again wherever it stood, and a new chain
        // keeps its cursor within its steps: both by design.
        if (name == "Set Track Play Lock" || name == "Set Scene Chain IDs") continue;
        SCOPED_TRACE(std::to_string(i) + " " + name);
        const UndoableState after = Capture(*s.song);
        // A batch delete files one entry per track; a gesture's entries go as one step.
        const size_t added = history.undoStack.size() > entries ? history.undoStack.size() - entries : 1;
        // With 10 entries before and 13 after, three were added and the target is 10. A gesture
        // gets there in one undo, which ends the loop; three separate entries take three. If the
        // count has not grown but the label has changed, one undo is expected.
        const size_t target = history.undoStack.size() - added;
        for (size_t n = 0; n < added && history.undoStack.size() > target; ++n) Undo();
        // Asserts, and does not merely expect: a value that undo missed would stay in the session
        // and turn up as a false failure in the edits that follow. The trace gives the index and
        // label of the edit at fault.
        ASSERT_EQ(Describe(Capture(*s.song)), Describe(before)) << "undo\nafter the edit:\n" << Describe(after);
        // The redo stack holds just what was undone above, since a passing round leaves it empty.
        // One redo brings a whole gesture back, and the empty check then ends the loop.
        for (size_t n = 0; n < added && !history.redoStack.empty(); ++n) Redo();
        ASSERT_EQ(Describe(Capture(*s.song)), Describe(after)) << "redo";
        Events();
    }
}

// Each seed is a test of its own with a fresh fixture, so a failure under one seed does not touch
// the session of another.
INSTANTIATE_TEST_SUITE_P(HistoryApply, EachEdit, ::testing::Values(11u, 5u, 4242u, 99u, 123u));

void RandomEdit(HistoryApply* t, std::mt19937& rng, int step) {
    Song& song = *t->ctx.song;
    // Gives 0 to n - 1 and needs n to be at least 1, as the distribution may not be built with its
    // upper bound below its lower one. Callers therefore check for an empty pool first, and the
    // delete cases leave at least two tracks and two rows.
    auto pick = [&rng](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    UiCommand cmd;
    const int32_t track_id = song.tracks[static_cast<size_t>(pick(static_cast<int>(song.tracks.size())))]->id;
    auto flag = [&] { return static_cast<uint8_t>(pick(2)); };
    // Steps of a tenth from 0.0 to 1.0, both ends included: a draw of 7 gives 0.7.
    auto level = [&] { return static_cast<float>(pick(11)) / 10.0f; };
    const int tracks = static_cast<int>(song.tracks.size());
    const int rows = song.TotalScenes;
    // Numbers 9 and 29 have no case of their own and fall to the default, so placing a clip from
    // the pool comes up twice as often as any one of the other edits.
    switch (pick(42)) {
        case 0:
            cmd.emplace<10>(ui_cmd::TempoSetPayload{60.0 + pick(120), 0});
            break;
        case 1:
            cmd.emplace<15>(ui_cmd::MetronomeVolumePayload{static_cast<float>(pick(10)) / 10.0f});
            break;
        case 2:
            cmd.emplace<16>(ui_cmd::MetronomeRoutePayload{static_cast<uint8_t>(pick(2))});
            break;
        case 3:
            cmd.emplace<18>().muted = static_cast<uint8_t>(pick(2));
            break;
        case 4:
            cmd.emplace<23>(ui_cmd::OriginalSongSpeedPayload{80.0 + pick(80)});
            break;
        case 5: {
            std::vector<std::string> ids;
            // Zero to three steps, so an empty chain is drawn too, and the same row may come up
            // more than once. Step ids count from one: the first row is "sc1".
            for (int i = pick(4); i > 0; --i)
                ids.push_back("sc" + std::to_string(1 + pick(song.TotalScenes)));
            cmd.emplace<158>(ui_cmd::SceneChainIdsPayload{ids});
            break;
        }
        case 6: {
            auto& p = cmd.emplace<159>();
            p.sceneChainEnabled = static_cast<uint8_t>(pick(2));
            p.sceneChainLoopEnabled = static_cast<uint8_t>(pick(2));
            p.sceneChainAutoEnabled = static_cast<uint8_t>(pick(2));
            break;
        }
        case 7: {
            const Track* track = song.tracks[static_cast<size_t>(pick(static_cast<int>(song.tracks.size())))];
            cmd.emplace<178>(ui_cmd::ClipImportCommandPayload{track->id, pick(rows),
                                                              HistoryApply::Record(4800, "/x/a.wav")});
            break;
        }
        case 8:
            // The length grows with the step, 492 frames at step 12, so pool imports of one run
            // differ although they share a path.
            cmd.emplace<229>(
                ui_cmd::AddBufferToClipsPoolPayload{HistoryApply::Record(480 + step, "/x/p.wav")});
            break;
        case 10:
            cmd.emplace<88>(ui_cmd::TrackParamPayload{track_id, 0, level(), flag()});
            break;
        case 11:
            cmd.emplace<90>(ui_cmd::TrackParamPayload{track_id, 0, level() * 2.0f, 0});
            break;
        case 12:
            cmd.emplace<91>(ui_cmd::TrackParamPayload{track_id, 0, level(), flag()});
            break;
        case 13:
            cmd.emplace<115>(ui_cmd::TrackParamPayload{track_id, pick(3), level(), 0});
            break;
        case 14:
            cmd.emplace<116>(ui_cmd::TrackParamPayload{track_id, pick(4), level(), flag()});
            break;
        case 15:
            cmd.emplace<75>(ui_cmd::TrackFlagPayload{track_id, flag()});
            break;
        case 16:
            cmd.emplace<78>(ui_cmd::TrackFlagPayload{track_id, flag()});
            break;
        case 17:
            cmd.emplace<74>(ui_cmd::TrackFlagPayload{track_id, flag()});
            break;
        case 18:
            cmd.emplace<81>(ui_cmd::TrackReversePayload{track_id, flag(), flag()});
            break;
        case 19:
            cmd.emplace<85>(ui_cmd::TrackNamePayload{track_id, "Name " + std::to_string(pick(5))});
            break;
        case 20:
            cmd.emplace<99>(ui_cmd::TrackFlagPayload{track_id, flag()});
            break;
        case 21:
            cmd.emplace<107>(ui_cmd::TrackFlagPayload{track_id, flag()});
            break;
        case 22:
            cmd.emplace<111>(ui_cmd::TrackMonitorStylePayload{track_id, pick(3), pick(3) - 1});
            break;
        case 23:
            if (pick(2) == 0)
                cmd.emplace<113>(ui_cmd::TrackIntPayload{track_id, 10 * pick(50)});
            else
                cmd.emplace<114>(ui_cmd::TrackIntPayload{track_id, 10 * pick(50)});
            break;
        case 24:
            cmd.emplace<110>(ui_cmd::TrackChannelsPayload{
                track_id, pick(2) == 0 ? std::vector<int32_t>{-2, -2} : std::vector<int32_t>{-1, -1}});
            break;
        case 25:
            // The source id runs from -1 to 2 whatever tracks there are, so a draw may also name
            // the track itself.
            cmd.emplace<106>(ui_cmd::TrackInternalInputPayload{track_id, pick(4) - 1, pick(2)});
            break;
        case 26:
            cmd.emplace<118>(ui_cmd::TrackIdPayload{track_id});
            break;
        case 27:
            cmd.emplace<117>(ui_cmd::TrackFxPrePayload{track_id, pick(4), flag()});
            break;
        case 28:
            cmd.emplace<102>(ui_cmd::TrackFlagPayload{track_id, flag()});
            break;
        // The structure edits, kept to a session of at most six tracks and eight rows.
        case 30: {
            // Returns, and does not break, so that no empty command reaches Run. The other limits
            // below do the same.
            if (tracks >= 6) return;
            ui_cmd::PreparedTrackPayload p;
            p.isRecordMonitor = static_cast<uint8_t>(pick(4) == 0);
            p.contentType = pick(2);
            p.insertIndex = pick(tracks + 1) - 1;
            cmd.emplace<59>(std::move(p));
            break;
        }
        case 31:
            if (tracks <= 2) return;
            cmd.emplace<129>(ui_cmd::DeleteTrackPayload{track_id, {}, 0});
            break;
        case 32: {
            // Two tracks may go at once, so at least four are needed to leave two. Both draws can
            // hit the same track, and the list then names it twice. Each element pairs the track's
            // address with its id, next to the session generation.
            if (tracks <= 3) return;
            const Track* a = song.tracks[static_cast<size_t>(pick(tracks))];
            const Track* b = song.tracks[static_cast<size_t>(pick(tracks))];
            cmd.emplace<129>(
                ui_cmd::DeleteTrackPayload{-1, {{a, a->id}, {b, b->id}}, song.projectSessionGeneration});
            break;
        }
        case 33:
            if (tracks >= 6) return;
            cmd.emplace<130>(ui_cmd::DuplicateTrackPayload{track_id, pick(tracks + 1) - 1});
            break;
        case 34:
            cmd.emplace<131>(ui_cmd::MovePositionsPayload{pick(tracks), pick(tracks)});
            break;
        case 35:
            if (rows >= 8) return;
            cmd.emplace<147>();
            break;
        case 36:
            if (rows <= 2) return;
            cmd.emplace<148>(ui_cmd::DeleteScenePayload{pick(rows)});
            break;
        case 37:
            if (rows >= 8) return;
            // The target runs from 0 to the number of rows, so with four rows it can be 4, one
            // past the last. The final value chooses between inserting the copy (0) and
            // overwriting the target row (1).
            cmd.emplace<150>(
                ui_cmd::CopyScenePayload{pick(rows), pick(rows + 1), static_cast<uint8_t>(pick(2))});
            break;
        case 38:
            cmd.emplace<149>(ui_cmd::MovePositionsPayload{pick(rows), pick(rows)});
            break;
        case 39:
            cmd.emplace<151>(ui_cmd::SetSceneNamePayload{pick(rows), "Row " + std::to_string(pick(5))});
            break;
        case 40: {
            for (const Track* track : song.tracks) {
                if (track->content_type.load() != kTrackMidi) continue;
                cmd.emplace<146>(ui_cmd::ConvertMidiTrackToAudioPayload{track->id});
                break;
            }
            // The break above leaves the loop over the tracks, not the switch. If the kind is
            // still not 146 here, no MIDI track was found and there is nothing to convert.
            if (cmd.kind() != 146) return;
            break;
        }
        case 41: {
            // A gesture of mixer edits between the structure edits: one step on either side.
            const uint64_t gesture = 5000 + static_cast<uint64_t>(step);
            // The id is 5000 plus the step and so differs for each gesture of a run: two drawn one
            // after the other, say 5017 and 5018, stay two steps for undo.
            t->Gesture(true, gesture);
            for (int i = 0; i < 3; ++i) {
                UiCommand edit;
                if (i == 1)
                    edit.emplace<10>(ui_cmd::TempoSetPayload{60.0 + pick(120), 0});
                else
                    edit.emplace<88>(ui_cmd::TrackParamPayload{
                        song.tracks[static_cast<size_t>(pick(tracks))]->id, 0, level(), 0});
                t->Run(edit);
            }
            t->Gesture(false, gesture);
            // The three edits have already been run one by one, so the shared call at the end must
            // be skipped.
            return;
        }
        default: {
            if (song.audio_clip_pool.empty()) return;
            const AudioClip* clip = song.audio_clip_pool[static_cast<size_t>(
                pick(static_cast<int>(song.audio_clip_pool.size())))];
            const Track* track = song.tracks[static_cast<size_t>(pick(static_cast<int>(song.tracks.size())))];
            cmd.emplace<231>(ui_cmd::PlaceClipFromPoolPayload{clip->id, track->id, pick(rows),
                                                              song.projectSessionGeneration});
            break;
        }
    }
    t->Run(cmd);
}

TEST_F(HistoryApply, LabelsNameTheEditOnBothSidesAndTheStateFollowsEveryStep) {
    EXPECT_EQ(history.build_state().undoText, "Nothing to undo");
    EXPECT_EQ(history.build_state().redoText, "Nothing to redo");
    const double before = s.song->get_bpm();
    Tempo(before + 10.0);
    ASSERT_FALSE(published.empty());
    EXPECT_EQ(published.back().undoText, "Undo Set BPM");
    EXPECT_TRUE(published.back().canUndo);

    Undo();
    EXPECT_NEAR(s.song->get_bpm(), before, 1e-9);
    EXPECT_EQ(published.back().undoText, "Nothing to undo");
    EXPECT_EQ(published.back().redoText, "Redo Set BPM");
    ASSERT_EQ(published.back().redoEntries.size(), 1u);
    EXPECT_EQ(published.back().redoEntries[0].label, "Set BPM");
    // The queue has not been read since the test began, so it also holds what the tempo edit
    // posted. A single reason shows that the edit sends no structure event and its undo sends
    // exactly one.
    EXPECT_EQ(StructureReasons(Events()), std::vector<std::string>{"session-undo"});

    Redo();
    EXPECT_NEAR(s.song->get_bpm(), before + 10.0, 1e-9);
    EXPECT_EQ(published.back().undoText, "Undo Set BPM");
    EXPECT_FALSE(published.back().canRedo);
    EXPECT_EQ(published.back().sessionGeneration, s.song->projectSessionGeneration);
    EXPECT_EQ(published.back().revision, history.historyRevision);
}

TEST_F(HistoryApply, StructureEditsKeepTheirLabelOnBothSides) {
    for (int id = 0; id < 3; ++id) AddTrack(id)->set_name("Track " + std::to_string(id + 1));
    SetRows(4);
    // The convert case captures the track and not its id, because the cases before it add, delete
    // and move tracks. The id is read when that case runs.
    Track* midi = s.song->tracks[2];
    midi->set_content_type(kTrackMidi);
    struct Case {
        const char* label;
        std::function<void(UiCommand&)> make;
    };
    // The cases run in this order on one session, and as each ends with a redo, its edit stays.
    // The payloads rely on that: track id 3 can be deleted because the case before has made a
    // fourth track.
    const Case cases[] = {
        {"Add Track", [](UiCommand& c) { c.emplace<59>(); }},
        {"Delete Track",
         [](UiCommand& c) {
             c.emplace<129>(ui_cmd::DeleteTrackPayload{3, {}, 0});
         }},
        {"Add Track",
         [](UiCommand& c) {
             c.emplace<130>(ui_cmd::DuplicateTrackPayload{0, -1});
         }},
        {"Move Track",
         [](UiCommand& c) {
             c.emplace<131>(ui_cmd::MovePositionsPayload{0, 1});
         }},
        {"Convert Track To Audio",
         [midi](UiCommand& c) { c.emplace<146>(ui_cmd::ConvertMidiTrackToAudioPayload{midi->id}); }},
        {"Add Scene", [](UiCommand& c) { c.emplace<147>(); }},
        {"Delete Scene", [](UiCommand& c) { c.emplace<148>(ui_cmd::DeleteScenePayload{1}); }},
        {"Move Scene",
         [](UiCommand& c) {
             c.emplace<149>(ui_cmd::MovePositionsPayload{0, 2});
         }},
        {"Add Scene",
         [](UiCommand& c) {
             c.emplace<150>(ui_cmd::CopyScenePayload{0, 1, 0});
         }},
        {"Overwrite Scene",
         [](UiCommand& c) {
             c.emplace<150>(ui_cmd::CopyScenePayload{0, 1, 1});
         }},
        {"Rename Scene",
         [](UiCommand& c) {
             c.emplace<151>(ui_cmd::SetSceneNamePayload{0, "Verse"});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        UiCommand cmd;
        c.make(cmd);
        Run(cmd);
        ASSERT_FALSE(published.empty());
        EXPECT_EQ(published.back().undoText, std::string("Undo ") + c.label);
        Undo();
        EXPECT_EQ(published.back().redoText, std::string("Redo ") + c.label);
        ASSERT_FALSE(published.back().redoEntries.empty());
        EXPECT_EQ(published.back().redoEntries[0].label, c.label);
        Redo();
        EXPECT_EQ(published.back().undoText, std::string("Undo ") + c.label);
        EXPECT_EQ(published.back().undoEntries[0].label, c.label);
    }
}

// Four tracks have ids 0 to 3 and t[1] listens to t[2]. Deleting t[2] and then t[1] moves t[3]
// from id 3 to 2 and then to 1, the id the listener had. If undo looked the listener up by id
// alone, it would wire t[3] to the track it restores.
TEST_F(HistoryApply, UndoOfATrackDeleteRewiresOnlyTheListenersItHadByObject) {
    std::vector<Track*> t;
    for (int id = 0; id < 4; ++id) t.push_back(AddTrack(id));
    // The second track listens to the third.
    t[1]->set_internal_input_enabled(1);
    t[1]->set_internal_input_source_track_id(t[2]->id);
    UiCommand del;
    del.emplace<129>(ui_cmd::DeleteTrackPayload{t[2]->id, {}, 0});
    Run(del);
    ASSERT_EQ(t[1]->internal_input_mode, 0);
    // The listener goes too, and its entry with it: the id it had then belongs to the last track.
    const int32_t listener_id = t[1]->id;
    UiCommand del_listener;
    del_listener.emplace<129>(ui_cmd::DeleteTrackPayload{listener_id, {}, 0});
    Run(del_listener);
    // The newest entry is the delete of the listener. Taking it off by hand makes the next undo
    // act on the delete of t[2] while the listener stays gone, so t[1] is not read after this.
    history.undoStack.pop_back();
    ASSERT_EQ(t[3]->id, listener_id);

    Undo();
    ASSERT_EQ(s.song->tracks.size(), 3u);
    EXPECT_EQ(s.song->tracks[2], t[2]) << "the track is back at its place";
    EXPECT_EQ(t[3]->internal_input_mode, 0) << "a track that took over the listener's id listens to nothing";
}

TEST_F(HistoryApply, AGestureIsOneStepUndoneAndRedoneWhole) {
    const double bpm = s.song->get_bpm();
    const double speed = s.song->original_song_speed;
    const double level = s.song->metro->volume;
    Gesture(true, 42);
    Tempo(bpm + 5.0);
    Tempo(bpm + 7.0);  // merges into the gesture's tempo entry
    OriginalSpeed(speed + 3.0);
    MetronomeVolume(0.25f);
    Gesture(false, 42);
    // Four edits leave three entries: the two tempo edits share one, and the speed and the volume
    // have one each. The list built for display folds these into a single entry whose value is the
    // 3 and whose label comes from the newest.
    ASSERT_EQ(history.undoStack.size(), 3u);
    const std::vector<SessionHistoryEntry> entries = history.build_state().undoEntries;
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].value, 3);
    EXPECT_EQ(entries[0].label, "Set Metronome Volume");

    const size_t states = published.size();
    Undo();
    EXPECT_EQ(published.size(), states + 1) << "the page sees the group move as one step";
    EXPECT_NEAR(s.song->get_bpm(), bpm, 1e-9);
    EXPECT_NEAR(s.song->original_song_speed, speed, 1e-9);
    EXPECT_NEAR(s.song->metro->volume, level, 1e-6);
    EXPECT_TRUE(history.undoStack.empty());
    ASSERT_EQ(history.build_state().redoEntries.size(), 1u);
    EXPECT_EQ(history.build_state().redoEntries[0].value, 3);
    EXPECT_EQ(StructureReasons(Events()), std::vector<std::string>{"session-undo-gesture"});

    Redo();
    // The merged tempo entry redoes to the last value, bpm + 7; the bpm + 5 in between cannot be
    // reached any more.
    EXPECT_NEAR(s.song->get_bpm(), bpm + 7.0, 1e-9);
    EXPECT_NEAR(s.song->original_song_speed, speed + 3.0, 1e-9);
    EXPECT_NEAR(s.song->metro->volume, 0.25, 1e-6);
    EXPECT_EQ(history.build_state().undoEntries.size(), 1u);

    // An end with another id leaves the gesture open: later edits still join it.
    Gesture(true, 9);
    Gesture(false, 10);
    EXPECT_EQ(history.currentGestureId, 9u);
}

TEST_F(HistoryApply, AJumpIsRefusedWhenStaleOrTooLongAndPublishedOnceWhenDone) {
    const double bpm = s.song->get_bpm();
    // Without a gesture, tempo edits in a row do not merge: this makes five entries, from bpm + 1
    // to bpm + 5, and a jump can count them one by one.
    for (int i = 1; i <= 5; ++i) Tempo(bpm + i);
    // Drops the events of the five edits, so that the checks below see just what the jumps post.
    Events();
    const uint64_t generation = s.song->projectSessionGeneration;
    struct Case {
        const char* name;
        uint32_t steps;
        int revisionOffset;
        uint64_t generation;
    };
    const Case refused[] = {{"stale revision", 2, -1, generation},
                            {"more steps than the stack holds", 6, 0, generation},
                            {"another session", 2, 0, generation + 1},
                            {"no steps", 0, 0, generation},
                            {"beyond the cap", 129, 0, generation}};
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        const uint64_t revision = history.historyRevision;
        const size_t states = published.size();
        // The offset is added in signed arithmetic so that -1 means one revision back: a revision
        // of 5 is sent as 4.
        Jump(false, c.steps, static_cast<uint64_t>(static_cast<int64_t>(revision) + c.revisionOffset),
             c.generation);
        // A refused jump changes nothing at all: asking for 6 steps with 5 on the stack does not
        // undo the five it could.
        EXPECT_EQ(history.undoStack.size(), 5u);
        EXPECT_NEAR(s.song->get_bpm(), bpm + 5, 1e-9);
        EXPECT_EQ(published.size(), states + 1) << "a refused jump republishes the state";
        EXPECT_TRUE(StructureReasons(Events()).empty());
    }

    const size_t states = published.size();
    Jump(false, 5, history.historyRevision, generation);
    EXPECT_NEAR(s.song->get_bpm(), bpm, 1e-9);
    EXPECT_EQ(history.redoStack.size(), 5u);
    EXPECT_EQ(published.size(), states + 1) << "one state for the whole jump";
    EXPECT_EQ(StructureReasons(Events()), std::vector<std::string>{"session-history-jump-undo"});

    // The revision is read afresh for each jump, because a value from before the last one may be
    // stale and would be refused. Three of the five undone edits come back, which gives bpm + 3.
    Jump(true, 3, history.historyRevision, generation);
    EXPECT_NEAR(s.song->get_bpm(), bpm + 3, 1e-9);
    EXPECT_EQ(StructureReasons(Events()), std::vector<std::string>{"session-history-jump-redo"});
}

TEST_F(HistoryApply, UndoingARowOverwriteWithAStoredRowThatNoLongerFitsKeepsTheRow) {
    Track* a = AddTrack(1);
    Track* b = AddTrack(2);
    SetRows(4);
    // The cells are remembered by address: the checks below ask whether the very same objects are
    // in the row, not whether an equal copy is.
    Scene* a_cell = a->scenes[1];
    Scene* b_cell = b->scenes[1];

    // A stored row for one track only: the session has two now.
    SessionHistoryAction bad;
    bad.kind = SceneOverwritten;
    bad.sceneIndex = 1;
    bad.sceneSnapshot.index = 1;
    bad.sceneSnapshot.trackIds = {1};
    bad.sceneSnapshot.scenes.emplace_back(CreateCellForTrack(s.song.get(), a, 1));
    history.record(std::move(bad));
    Undo();
    EXPECT_EQ(a->scenes[1], a_cell) << "the row's cells were taken out";
    EXPECT_EQ(b->scenes[1], b_cell);
    EXPECT_TRUE(history.undoStack.empty()) << "the entry that cannot be applied is dropped";

    // A stored row that fits is swapped in, and the row's own cells come back on redo.
    SessionHistoryAction good;
    good.kind = SceneOverwritten;
    good.sceneIndex = 1;
    good.sceneSnapshot.index = 1;
    // The ids and the cells pair up by position, track 1 with stored_a and track 2 with stored_b,
    // and cover both tracks of the session. That is what the stored row above lacked.
    good.sceneSnapshot.trackIds = {1, 2};
    Scene* stored_a = CreateCellForTrack(s.song.get(), a, 1);
    Scene* stored_b = CreateCellForTrack(s.song.get(), b, 1);
    good.sceneSnapshot.scenes.emplace_back(stored_a);
    good.sceneSnapshot.scenes.emplace_back(stored_b);
    history.record(std::move(good));
    Undo();
    // Undo exchanges the cells and keeps the ones it took out for redo, which is why a_cell and
    // b_cell can come back below as the same objects.
    EXPECT_EQ(a->scenes[1], stored_a);
    EXPECT_EQ(b->scenes[1], stored_b);
    Redo();
    EXPECT_EQ(a->scenes[1], a_cell);
    EXPECT_EQ(b->scenes[1], b_cell);
}

TEST_F(HistoryApply, AStructuralUndoLeavesAHeldEngineHeldAndResumesARunningOne) {
    AddTrack(1);
    SetRows(4);
    ASSERT_EQ(s.server->start_audio(), 0);
    ASSERT_TRUE(s.server->isStreamStarted());
    s.server->markEngineReady();

    // The held pass goes first, so the running pass also shows that the engine can be resumed
    // after a hold.
    for (bool held : {true, false}) {
        SCOPED_TRACE(held ? "held" : "running");
        // The entry is made by hand and adds no row itself; it names row 3, the last of the four.
        // Undo therefore takes the session from four rows to three, and redo goes back to four.
        SessionHistoryAction added;
        added.kind = SceneAdded;
        added.sceneIndex = 3;
        history.record(std::move(added));
        // Paused after the entry is filed, so that undo meets an engine that somebody else holds.
        // It has to pause for the row change without resuming it afterwards.
        if (held) s.server->pause_engine(false);
        const int32_t rows = s.song->TotalScenes;
        Undo();
        EXPECT_EQ(s.song->TotalScenes, rows - 1);
        EXPECT_EQ(s.server->isEngineReady(), !held);
        Redo();  // the row comes back
        EXPECT_EQ(s.song->TotalScenes, rows);
        EXPECT_EQ(s.server->isEngineReady(), !held);
        // Lets go of the hold that the test took, so the next pass starts with a running engine.
        if (held) s.server->resume_engine();
        history.clear_all();
    }
    // The stream is stopped before the fixture takes the history and the session apart.
    s.server->stopStreamAndMarkNotReady();
}

TEST_F(HistoryApply, AClipImportStaysOnTheStackWhileALayerPlaysItAndLeavesWhenFree) {
    Track* t = AddTrack(1);
    UiCommand add;
    add.emplace<229>(ui_cmd::AddBufferToClipsPoolPayload{Record(4800, "/x/pad.wav")});
    Run(add);
    ASSERT_EQ(s.song->audio_clip_pool.size(), 1u);
    // The id is kept to check at the end that redo brings the clip back under the same number, as
    // layers and entries refer to clips by id.
    const int32_t clip_id = s.song->audio_clip_pool[0]->id;
    // A layer that is not held by the history plays the clip.
    Layer* user = t->scenes[0]->add_layer_from_pool(clip_id);
    ASSERT_NE(user, nullptr);
    Undo();
    EXPECT_EQ(s.song->audio_clip_pool.size(), 1u);
    ASSERT_EQ(history.undoStack.size(), 1u) << "kept for when the clip is free";
    // Frees the layer, and with it the last use of the clip. The entry that the first undo left on
    // the stack can then be undone without a new edit.
    t->scenes[0]->clear_layer(user);
    Undo();
    EXPECT_TRUE(s.song->audio_clip_pool.empty());
    ASSERT_EQ(history.redoStack.size(), 1u);
    EXPECT_EQ(history.build_state().redoText, "Redo Import Clip");
    Redo();
    ASSERT_EQ(s.song->audio_clip_pool.size(), 1u);
    EXPECT_EQ(s.song->audio_clip_pool[0]->id, clip_id);
}

}  // namespace
