// The UI bus rings and the UiCommand/UiEvent records: capacity, refusal, ownership and ordering.
#include "foundation/ui_bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/runtime_flags.h"
#include "foundation/ui_command_wake.h"

namespace {

// Counts live instances so tests can see exactly when a prepared object is destroyed.
struct CountedTrack : ui_cmd::PreparedTrack {
    // The counter is held by reference, so it has to outlive every instance, including one still
    // queued in a ring. The tests therefore declare it before the commands that use it.
    explicit CountedTrack(std::atomic<int>& live) : live_(live) { ++live_; }
    ~CountedTrack() override { --live_; }
    std::atomic<int>& live_;
};

// Builds a kind 225 command, the one kind here that carries strings, so a move shows up as an
// emptied path in the source. The path is taken by value and moved on into the payload.
UiCommand MakeLoad(int track, int slot, std::string path, bool deferred) {
    UiCommand cmd;
    ui_cmd::LoadPluginPayload p;
    p.trackId = track;
    p.slot = slot;
    p.path = std::move(path);
    p.secondary = "state";
    // DrainUiCommandRing(true) selects what to keep by this flag, so it is what separates
    // survivors from discarded loads in the drain tests.
    p.deferredRestore = deferred ? 1 : 0;
    EmplaceUiCommandKind225(cmd, std::move(p));
    return cmd;
}

// Builds a kind 72 command that carries just a number. It serves as cheap filler, and the track id
// doubles as a sequence mark when order is checked.
UiCommand MakeSelect(int track) {
    UiCommand cmd;
    cmd.emplace<72>(ui_cmd::SelectTrackPayload{track});
    return cmd;
}

class UiBusTest : public ::testing::Test {
protected:
    // The shutdown flag is cleared first because command pushes are refused while it is set, which
    // would fail nearly every test below.
    void SetUp() override {
        SetAppShuttingDown(false);
        CreateUiBusQueues();
    }
    // Destroying the rings releases whatever a test left queued. The flag is cleared again because
    // one test sets it and does not undo that itself.
    void TearDown() override {
        DestroyUiBusQueues();
        SetAppShuttingDown(false);
    }
};

TEST(UiCommandRecord, DefaultIsKindZeroAndOwnsNothing) {
    UiCommand cmd;
    EXPECT_EQ(cmd.kind(), 0);
    ASSERT_NE(cmd.get_if<0>(), nullptr);
    EXPECT_EQ(cmd.get_if<0>()->sceneAlreadyArranged, 0);
    EXPECT_EQ(cmd.get_if<225>(), nullptr);
}

TEST(UiCommandRecord, AssigningAnotherKindReleasesTheOldPayloadFirst) {
    std::atomic<int> live{0};
    UiCommand cmd;
    // The shared pointer is built as a temporary and moved in, so the command holds the sole
    // reference and the live count follows the payload exactly.
    cmd.emplace<59>(ui_cmd::PreparedTrackPayload{std::make_shared<CountedTrack>(live)});
    EXPECT_EQ(live, 1);
    UiCommand load = MakeLoad(3, 4, "/plugins/a.so", false);
    // The assignment switches from kind 59 to kind 225 in place. The old shared pointer must be
    // destroyed, not overwritten as raw bytes, or the live count would stay at 1 here.
    cmd = std::move(load);
    EXPECT_EQ(live, 0);
    ASSERT_NE(cmd.get_if<225>(), nullptr);
    EXPECT_EQ(cmd.get_if<225>()->path, "/plugins/a.so");
    // The moved-from record keeps its kind with a payload that owns nothing.
    ASSERT_NE(load.get_if<225>(), nullptr);
    EXPECT_TRUE(load.get_if<225>()->path.empty());
}

// Checks the limit on both rings. A ring takes all 8192 records, with no cell held back to tell
// full from empty, and popping one record makes room for exactly one more.
TEST_F(UiBusTest, RingHolds8192AndRefusesTheNext) {
    for (int i = 0; i < 8192; ++i) {
        UiCommand cmd = MakeSelect(i);
        ASSERT_TRUE(TryPushUiCommand(cmd)) << i;
    }
    UiCommand extra = MakeSelect(-1);
    EXPECT_FALSE(TryPushUiCommand(extra));
    // Expecting exactly 1 relies on the count starting from zero with the fixture's new rings,
    // since the 8192 accepted pushes add nothing to it.
    EXPECT_EQ(GetUiCommandRingDropCount(), 1u);
    UiCommand out;
    ASSERT_TRUE(TryPopUiCommand(out));
    EXPECT_EQ(out.get_if<72>()->trackId, 0);
    // The refused command is pushed again as it stands. That works because a refusal does not move
    // the payload out.
    EXPECT_TRUE(TryPushUiCommand(extra));

    // The command ring is full again at this point, so this loop also shows that events have their
    // own cells and their own drop count.
    for (int i = 0; i < 8192; ++i) {
        UiEvent evt;
        evt.emplace<1>(TempoChanged{100.0 + i});
        ASSERT_TRUE(TryPushUiEvent(evt));
    }
    UiEvent evt;
    EXPECT_FALSE(TryPushUiEvent(evt));
    EXPECT_EQ(GetUiEventRingDropCount(), 1u);
}

TEST_F(UiBusTest, RefusedCommandIsDestroyedByItsProducer) {
    std::atomic<int> live{0};
    for (int i = 0; i < 8192; ++i) {
        UiCommand cmd = MakeSelect(i);
        ASSERT_TRUE(TryPushUiCommand(cmd));
    }
    {
        // The inner scope marks the producer's ownership: the payload is alive after the refusal
        // and goes when cmd is destroyed at the closing brace. A ring that had kept a second
        // reference would hold the count at 1 afterwards.
        UiCommand cmd;
        cmd.emplace<59>(ui_cmd::PreparedTrackPayload{std::make_shared<CountedTrack>(live)});
        EXPECT_FALSE(TryPushUiCommand(cmd));
        EXPECT_EQ(live, 1) << "a refused push leaves the payload with its producer";
    }
    EXPECT_EQ(live, 0);
}

// Three full laps reuse each cell three times, which exercises the wrap of the positions and the
// sequence number that tells whether a cell is ready.
TEST_F(UiBusTest, PositionsWrapAndCellSequencesAdvanceByLaps) {
    UiCommand out;
    for (int lap = 0; lap < 3; ++lap) {
        for (int i = 0; i < 8192; ++i) {
            // Ids run on across laps, so a stale record from an earlier lap cannot pass for the
            // expected one: lap 2, index 5 gives 2 * 8192 + 5 = 16389.
            UiCommand cmd = MakeSelect(lap * 8192 + i);
            ASSERT_TRUE(TryPushUiCommand(cmd));
        }
        for (int i = 0; i < 8192; ++i) {
            ASSERT_TRUE(TryPopUiCommand(out));
            ASSERT_EQ(out.get_if<72>()->trackId, lap * 8192 + i);
        }
    }
    // A step of 1021 samples nine cells spread over the ring, from 0 to 8168, instead of checking
    // all of them.
    for (uint64_t i = 0; i < 8192; i += 1021) {
        // Each push and pop through a cell moves its sequence on by one capacity. After three laps
        // cell 1021 reads 1021 + 24576 = 25597.
        EXPECT_EQ(GetUiCommandRing()->sequence_of_cell(i), i + 3 * 8192);
    }
}

// Resident memory of the process in KiB (the second field of statm, in pages).
long ResidentKiB() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    // Turns pages into KiB for a page size of 4 KiB, so 256 pages give 1024.
    return resident * 4;
}

// The cells of a ring are committed as pushes first reach them, not when it is built: an 8192-cell
// command ring (1.5 MiB of cells) costs nearly nothing until used, and what a few pushes touch stays
// small. What is left in the ring when it dies is destroyed with it, and nothing else.
TEST(UiBusRingMemory, CellsAreCommittedAsFirstUsedAndLeftoversDieWithTheRing) {
    // The baseline is read before the ring exists, so the later readings measure growth and not
    // the size of the test process.
    const long before = ResidentKiB();
    auto ring = std::make_unique<UiCommandRing>(kUiBusRingCapacity);
    // The limit is half of the 1536 KiB of cells. A constructor that wrote each cell would go well
    // past it, while small unrelated allocations still fit below.
    EXPECT_LT(ResidentKiB() - before, 768) << "the ring's cells were written when it was built";
    std::atomic<int> live{0};
    for (int i = 0; i < 3; ++i) {
        UiCommand cmd;
        cmd.emplace<59>(ui_cmd::PreparedTrackPayload{std::make_shared<CountedTrack>(live)});
        ASSERT_TRUE(ring->try_push(cmd));
    }
    UiCommand out;
    ASSERT_TRUE(ring->try_pop(out));
    // Popping moves the payload into out, which keeps it alive. Assigning an empty command
    // releases it, so the count drops from 3 to the 2 still queued.
    out = UiCommand{};
    EXPECT_EQ(live, 2);
    EXPECT_LT(ResidentKiB() - before, 768);
    ring.reset();
    EXPECT_EQ(live, 0) << "a command left in the ring outlived it";
}

// The variable is loaded with 42 beforehand, so a pop that cleared or overwrote its target before
// finding the ring empty would be noticed.
TEST_F(UiBusTest, EmptyPopLeavesTheConsumerVariable) {
    UiCommand out = MakeSelect(42);
    EXPECT_FALSE(TryPopUiCommand(out));
    EXPECT_EQ(out.get_if<72>()->trackId, 42);
    EXPECT_EQ(GetUiCommandRingDropCount(), 0u);
}

TEST_F(UiBusTest, ShutdownRefusesCommandsButNotEvents) {
    SetAppShuttingDown(true);
    UiCommand cmd = MakeSelect(1);
    EXPECT_FALSE(TryPushUiCommand(cmd));
    // A refusal due to shutdown is not a drop. The count stays reserved for pushes that found no
    // room.
    EXPECT_EQ(GetUiCommandRingDropCount(), 0u);
    UiEvent evt;
    EXPECT_TRUE(TryPushUiEvent(evt));
}

// Uses a plain TEST because the fixture would create the rings. The first call also requires that
// destroying is harmless when there are none.
TEST(UiBusLifetime, WithoutRingsEverythingIsRefused) {
    DestroyUiBusQueues();
    UiCommand cmd;
    UiEvent evt;
    EXPECT_FALSE(TryPushUiCommand(cmd));
    EXPECT_FALSE(TryPopUiCommand(cmd));
    EXPECT_FALSE(TryPushUiEvent(evt));
    EXPECT_FALSE(TryPopUiEvent(evt));
    EXPECT_EQ(GetUiCommandRingDropCount(), 0u);
    EXPECT_EQ(GetUiEventRingDropCount(), 0u);
    EXPECT_EQ(DrainUiCommandRing(false), (std::pair<uint64_t, uint64_t>{0, 0}));
}

TEST_F(UiBusTest, StringPayloadArrivesWholeAndTheCellKeepsNothing) {
    // 300 characters do not fit a string's inline buffer, so the text lives on the heap and has to
    // be handed over by pointer through the cell.
    UiCommand cmd = MakeLoad(1, 2, std::string(300, 'p'), false);
    ASSERT_TRUE(TryPushUiCommand(cmd));
    EXPECT_TRUE(cmd.get_if<225>()->path.empty());
    UiCommand out;
    ASSERT_TRUE(TryPopUiCommand(out));
    EXPECT_EQ(out.get_if<225>()->path, std::string(300, 'p'));
}

TEST_F(UiBusTest, DrainDiscardsEverythingWithoutKeeping) {
    for (int i = 0; i < 3; ++i) {
        // The middle command is a deferred restore. With false passed to the drain it gets no
        // special treatment and is counted among the 3 discarded.
        UiCommand cmd = MakeLoad(i, 0, "x", i == 1);
        ASSERT_TRUE(TryPushUiCommand(cmd));
    }
    for (int i = 0; i < 5; ++i) {
        UiEvent evt;
        EmplaceInfoMessageEvent(evt, -1, i, "text");
        ASSERT_TRUE(TryPushUiEvent(evt));
    }
    // The pair holds the discarded commands first and the discarded events second.
    EXPECT_EQ(DrainUiCommandRing(false), (std::pair<uint64_t, uint64_t>{3, 5}));
    UiCommand out;
    UiEvent evt;
    EXPECT_FALSE(TryPopUiCommand(out));
    EXPECT_FALSE(TryPopUiEvent(evt));
}

TEST_F(UiBusTest, DrainKeepsDeferredPluginRestoresInOrder) {
    const bool deferred[] = {true, false, true, false, true};
    for (int i = 0; i < 5; ++i) {
        UiCommand cmd = MakeLoad(i, i, "p" + std::to_string(i), deferred[i]);
        ASSERT_TRUE(TryPushUiCommand(cmd));
    }
    UiCommand other = MakeSelect(9);
    ASSERT_TRUE(TryPushUiCommand(other));
    // The result counts discarded commands, not kept ones: two loads without the flag plus the
    // select command make 3. The three deferred loads stay queued.
    EXPECT_EQ(DrainUiCommandRing(true).first, 3u);
    std::vector<int> back;
    UiCommand out;
    // A surviving select command would fail the kind check. The ids 0, 2, 4 then show that keeping
    // commands did not reorder them.
    while (TryPopUiCommand(out)) {
        ASSERT_NE(out.get_if<225>(), nullptr);
        back.push_back(out.get_if<225>()->trackId);
    }
    EXPECT_EQ(back, (std::vector<int>{0, 2, 4}));
}

TEST(UiBusLifetime, DestroyReleasesQueuedPayloads) {
    std::atomic<int> live{0};
    CreateUiBusQueues();
    for (int i = 0; i < 4; ++i) {
        UiCommand cmd;
        cmd.emplace<59>(ui_cmd::PreparedTrackPayload{std::make_shared<CountedTrack>(live)});
        ASSERT_TRUE(TryPushUiCommand(cmd));
    }
    UiEvent evt;
    EmplaceStructureChangedEvent(evt, std::string(100, 'r'));
    ASSERT_TRUE(TryPushUiEvent(evt));
    EXPECT_EQ(live, 4);
    DestroyUiBusQueues();
    EXPECT_EQ(live, 0);
    // Payloads discarded by the destruction are not drops, and with no ring the count reads zero.
    EXPECT_EQ(GetUiCommandRingDropCount(), 0u);
}

// Reset empties the payload but leaves the event at alternative 51, unlike assigning a new
// UiEvent, which goes back to alternative 0.
TEST(UiEventRecord, ResetReleasesPayloadAndKeepsIndex) {
    UiEvent evt;
    EmplaceInfoMessageEvent(evt, -2, 7, std::string(64, 'x'));
    evt.reset();
    EXPECT_EQ(evt.index(), 51);
    EXPECT_TRUE(evt.get_if<51>()->text.empty());
}

TEST_F(UiBusTest, AlternativePushRefusedOnFullRingLeavesPayload) {
    UiEvent filler;
    // One filler event is enough for all pushes, because a moved-from record keeps its kind and
    // can be pushed again.
    for (int i = 0; i < 8192; ++i) ASSERT_TRUE(TryPushUiEvent(filler));
    InfoMessage msg{-1, 3, "kept"};
    // This push takes the bare payload without wrapping it in an event first. It must make sure of
    // a cell before it moves anything, or the text would be lost on refusal.
    EXPECT_FALSE(GetUiEventRing()->try_push_alternative<51>(msg));
    EXPECT_EQ(msg.text, "kept");
    UiEvent out;
    ASSERT_TRUE(TryPopUiEvent(out));
    EXPECT_TRUE(GetUiEventRing()->try_push_alternative<51>(msg));
    EXPECT_TRUE(msg.text.empty());
}

// Many producers, one consumer: every record arrives exactly once and in its producer's order.
class UiBusConcurrency : public UiBusTest {};

TEST_F(UiBusConcurrency, ManyProducersOneConsumerKeepPerProducerOrder) {
    constexpr int kProducers = 4;
    // 4 * 50000 records pass through 8192 cells, about 24 laps, so producers are expected to meet
    // a full ring and retry. Retrying with the same command relies on a refusal leaving it intact.
    constexpr int kPerProducer = 50000;
    std::atomic<bool> go{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([p, &go] {
            // Each thread spins until all of them have been started, so that their pushes really
            // overlap.
            while (!go.load()) {
            }
            for (int i = 0; i < kPerProducer; ++i) {
                UiCommand cmd;
                auto& payload = cmd.emplace<60>();
                // The track id names the producer and the request id is its running number;
                // together they let the consumer check order per producer.
                payload.trackId = p;
                payload.requestId = i;
                while (!TryPushUiCommand(cmd)) std::this_thread::yield();
            }
        });
    }
    go = true;
    std::vector<int> next(kProducers, 0);
    int received = 0;
    UiCommand out;
    while (received < kProducers * kPerProducer) {
        if (!TryPopUiCommand(out)) {
            std::this_thread::yield();
            continue;
        }
        const auto* fire = out.get_if<60>();
        ASSERT_NE(fire, nullptr);
        // If producer 2 is due to deliver 17, a duplicate shows up as 16 and a lost record as 18.
        // Nothing is assumed about the order between producers.
        ASSERT_EQ(fire->requestId, next[fire->trackId]) << "producer " << fire->trackId;
        ++next[fire->trackId];
        ++received;
    }
    for (auto& t : producers) t.join();
    EXPECT_FALSE(TryPopUiCommand(out));
    for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kPerProducer);
}

// Producers racing into an unconsumed ring: it takes exactly its capacity, refuses every push after
// that, and still hands each producer's records back in order.
TEST_F(UiBusConcurrency, RacingProducersFillExactlyTheCapacityThenAreRefused) {
    constexpr int kProducers = 4;
    std::atomic<bool> go{false};
    std::atomic<int> accepted{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([p, &go, &accepted] {
            while (!go.load()) {
            }
            // No end condition is needed: nobody pops while the threads run, so the ring fills up
            // and each thread leaves at its first refusal.
            for (int i = 0;; ++i) {
                UiCommand cmd;
                auto& payload = cmd.emplace<60>();
                payload.trackId = p;
                payload.requestId = i;
                if (!TryPushUiCommand(cmd)) break;
                accepted.fetch_add(1);
            }
        });
    }
    go = true;
    for (auto& t : producers) t.join();
    EXPECT_EQ(accepted.load(), static_cast<int>(kUiBusRingCapacity));
    // A full ring stays full here, so each of the four producers is refused exactly once.
    EXPECT_EQ(GetUiCommandRingDropCount(), static_cast<uint64_t>(kProducers));
    std::vector<int> next(kProducers, 0);
    UiCommand out;
    int received = 0;
    while (TryPopUiCommand(out)) {
        const auto* fire = out.get_if<60>();
        ASSERT_NE(fire, nullptr);
        ASSERT_EQ(fire->requestId, next[fire->trackId]) << "producer " << fire->trackId;
        ++next[fire->trackId];
        ++received;
    }
    EXPECT_EQ(received, static_cast<int>(kUiBusRingCapacity));
}

}  // namespace

// The consumer's idle wait ends when a command is pushed or the waiter is woken, not at its deadline
// (five seconds away here, so a missed wake fails the test instead of passing late).
TEST_F(UiBusTest, IdleWaitEndsOnAPushOrAWakeAndNotAtItsDeadline) {
    // Gives steady clock time in nanoseconds since its epoch, the form in which
    // WaitForUiCommandUntil takes its deadline.
    const auto now_ns = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    struct Case {
        const char* what;
        bool push;
        bool deferred;  // pushed inside nested DeferredUiCommandWake scopes: woken as the outer one ends
    };
    for (const Case& c : {Case{"a push", true, false}, Case{"a wake", false, false},
                          Case{"a push whose wake waited for its scope", true, true}}) {
        SCOPED_TRACE(c.what);
        // Tells the other thread that the wait is about to begin. The 20 ms sleep after it gives
        // this thread time to actually enter the wait.
        std::atomic<bool> waiting{false};
        std::atomic<bool> done{false};
        std::thread other([&] {
            while (!waiting.load()) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (c.push) {
                UiCommand cmd = MakeSelect(1);
                if (!c.deferred) {
                    EXPECT_TRUE(TryPushUiCommand(cmd));
                    return;
                }
                // Locals are destroyed in reverse order, so inner ends first and must not wake
                // anyone. The wake comes as outer is destroyed on return.
                DeferredUiCommandWake outer;
                DeferredUiCommandWake inner;
                EXPECT_TRUE(TryPushUiCommand(cmd));
                return;
            }
            // A wake only ends a wait in progress (a park or stop is also a flag the caller looks
            // at), so it is repeated until the waiter is back.
            for (int i = 0; i < 200 && !done.load(); ++i) {
                // At most 200 rounds of 20 ms take about four seconds, so the repeats run out
                // before the five-second deadline.
                WakeUiCommandWaiter();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        const int64_t deadline = now_ns() + 5'000'000'000;
        waiting.store(true);
        WaitForUiCommandUntil(deadline);
        done.store(true);
        other.join();
        EXPECT_LT(now_ns(), deadline) << "the wait ran to its deadline";
        UiCommand out;
        // A push leaves exactly one command and a bare wake leaves none. The pop also empties the
        // ring for the next case, which would otherwise not wait at all.
        EXPECT_EQ(TryPopUiCommand(out), c.push);
    }
}

TEST_F(UiBusTest, IdleWaitReturnsAtOnceWithACommandQueued) {
    UiCommand cmd = MakeSelect(2);
    ASSERT_TRUE(TryPushUiCommand(cmd));
    const auto start = std::chrono::steady_clock::now();
    WaitForUiCommandUntil(std::chrono::duration_cast<std::chrono::nanoseconds>(
                              (start + std::chrono::seconds(5)).time_since_epoch())
                              .count());
    // The push came before the wait, so no wake is coming. The waiter has to look at the ring
    // before it sleeps, or it would run the full five seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

namespace {
// Atomic because the bell is rung both from the test's thread and from the muted one.
std::atomic<int> g_rings{0};
void CountRing() { ++g_rings; }
}  // namespace

TEST_F(UiBusTest, TheArmedDoorbellRingsOnceForTheFirstEventAndNeverOnAMutedThread) {
    g_rings = 0;
    SetUiEventDoorbell(&CountRing);
    UiEvent event;
    event.emplace<1>().bpm = 120.0;
    ASSERT_TRUE(TryPushUiEvent(event));
    EXPECT_EQ(g_rings.load(), 0) << "rang while not armed";

    ArmUiEventDoorbell(true);
    ASSERT_TRUE(TryPushUiEvent(event));
    ASSERT_TRUE(TryPushUiEvent(event));
    // Two pushes give one ring, because the first one disarms the bell. The consumer has to arm it
    // again before it can be rung again.
    EXPECT_EQ(g_rings.load(), 1);
    EXPECT_FALSE(IsUiEventDoorbellArmed());

    // A real-time thread's pushes leave the bell armed; it rings it between its blocks.
    ArmUiEventDoorbell(true);
    // Muting applies to the calling thread, so it is done on a thread of its own and the test's
    // thread stays unmuted.
    std::thread muted([&] {
        MuteUiEventDoorbellOnThisThread();
        UiEvent e;
        e.emplace<1>().bpm = 90.0;
        EXPECT_TRUE(TryPushUiEvent(e));
        EXPECT_EQ(g_rings.load(), 1);
        // The muted push left the bell armed, so the first explicit call rings and disarms it, and
        // the second finds nothing to do.
        EXPECT_TRUE(RingUiEventDoorbellIfArmed());
        EXPECT_FALSE(RingUiEventDoorbellIfArmed());
    });
    muted.join();
    EXPECT_EQ(g_rings.load(), 2);
    // The fixture does not reset the bell, so it is withdrawn and disarmed here to keep later
    // tests from ringing CountRing.
    SetUiEventDoorbell(nullptr);
    ArmUiEventDoorbell(false);
}
