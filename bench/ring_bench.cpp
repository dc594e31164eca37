// Throughput of the UI bus command ring against boost::lockfree::queue of the same capacity, with
// one and with four producers feeding one consumer. A producer that finds the queue full, and the
// consumer that finds it empty, retry a few times with a pause and then give the processor up: on a
// machine with more busy threads than cores, spinning alone would keep the other side from running
// and the figures would mostly measure the scheduler. Both queues run the same producer and consumer
// loops. CommandRingAgainstBoost runs the two alternately in one process, so that both see the same
// moments of a busy machine, and reports each one's median and spread.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/lockfree/queue.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/bounded_mpmc_ring.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_command.h"

namespace {

constexpr int kItemsPerIteration = 1 << 18;
constexpr uint64_t kCapacity = 8192;

// boost's queue needs a trivially copyable element, so both queues also carry the same plain
// 128-byte record; the ring additionally carries the real UiCommand.
struct Blob {
    int32_t producer;
    int32_t seq;
    unsigned char rest[120];
};
static_assert(sizeof(Blob) == 128);

// The command ring's own ring, carrying the plain record.
struct OurRingOfBlob {
    BoundedMpmcRing<Blob> ring{kCapacity};
    uint64_t refused() const { return ring.failed_pushes(); }
    bool push(int p, int i) {
        Blob b{};
        b.producer = p;
        b.seq = i;
        return ring.try_push(b);
    }
    bool pop(int64_t& sum) {
        Blob b;
        if (!ring.try_pop(b)) return false;
        sum += b.seq;
        return true;
    }
};

struct OurRingOfCommand {
    UiCommandRing ring{kCapacity};
    uint64_t refused() const { return ring.failed_pushes(); }
    bool push(int p, int i) {
        UiCommand cmd;
        auto& fire = cmd.emplace<60>();
        fire.trackId = p;
        fire.requestId = i;
        return ring.try_push(cmd);
    }
    UiCommand out;
    bool pop(int64_t& sum) {
        if (!ring.try_pop(out)) return false;
        sum += out.get_if<60>()->requestId;
        return true;
    }
};

struct BoostQueueOfBlob {
    boost::lockfree::queue<Blob, boost::lockfree::capacity<kCapacity>> queue;
    uint64_t refused() const { return 0; }  // boost does not count refused pushes
    bool push(int p, int i) {
        Blob b{};
        b.producer = p;
        b.seq = i;
        return queue.bounded_push(b);
    }
    bool pop(int64_t& sum) {
        Blob b;
        if (!queue.pop(b)) return false;
        sum += b.seq;
        return true;
    }
};

// Retries in place with a growing pause, then gives the processor up: the other side is usually a
// few instructions from making room or publishing, but may also have been preempted. The pause keeps
// a waiting thread from polling the very cache line the other side is about to write.
struct RetryPolicy {
    int failures = 0;
    void failed() {
        if (++failures < 16) {
            for (int i = 0; i < failures; ++i) __builtin_ia32_pause();
            return;
        }
        failures = 0;
        std::this_thread::yield();
    }
};

// Moves `items` items (kItemsPerIteration unless given) from `producers` threads through `queue`;
// returns the seconds taken.
template <typename Queue>
double MoveItems(Queue& queue, int producers, int items = kItemsPerIteration) {
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    const int per = items / producers;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            while (!go.load(std::memory_order_acquire)) {
            }
            RetryPolicy retry;
            for (int i = 0; i < per; ++i) {
                while (!queue.push(p, i)) retry.failed();
            }
        });
    }
    int64_t sum = 0;
    int received = 0;
    const auto t0 = std::chrono::steady_clock::now();
    go.store(true, std::memory_order_release);
    RetryPolicy retry;
    while (received < per * producers) {
        if (queue.pop(sum)) {
            ++received;
        } else {
            retry.failed();
        }
    }
    for (auto& t : threads) t.join();
    benchmark::DoNotOptimize(sum);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

template <typename Queue>
void Throughput(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    auto queue = std::make_unique<Queue>();
    for (auto _ : state) MoveItems(*queue, producers);
    state.SetItemsProcessed(state.iterations() * kItemsPerIteration);
    // How often a producer found the ring full: near 0 means the consumer kept up.
    state.counters["full_per_item"] =
        static_cast<double>(queue->refused()) / static_cast<double>(state.iterations() * kItemsPerIteration);
}

// Start-up's share: building the two UI bus rings of 8192 cells (command and event) in a fresh
// process, as the program does once, pushing and popping a few records as the first seconds of a
// session do; the time and the memory the process had to commit for it (minor page faults, in KiB of
// 4 KiB pages). Each iteration forks: a second build in the same process would reuse freed memory and
// show neither cost.
void BuildUiBusRings(benchmark::State& state) {
    double faultsKiB = 0;
    for (auto _ : state) {
        int out[2];
        if (::pipe(out) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(out[0]);
            rusage before{};
            getrusage(RUSAGE_SELF, &before);
            const auto t0 = std::chrono::steady_clock::now();
            auto commands = std::make_unique<UiCommandRing>(kUiBusRingCapacity);
            auto events = std::make_unique<UiEventRing>(kUiBusRingCapacity);
            for (int i = 0; i < 64; ++i) {
                UiCommand cmd;
                cmd.emplace<60>().requestId = i;
                commands->try_push(cmd);
                UiEvent evt;
                events->try_push(evt);
            }
            UiCommand cmd;
            while (commands->try_pop(cmd)) {
            }
            UiEvent evt;
            while (events->try_pop(evt)) {
            }
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            rusage after{};
            getrusage(RUSAGE_SELF, &after);
            const double result[2] = {seconds, static_cast<double>(after.ru_minflt - before.ru_minflt) * 4.0};
            (void)!::write(out[1], result, sizeof result);
            ::_exit(0);
        }
        ::close(out[1]);
        double result[2] = {0, 0};
        const bool got =
            pid > 0 && ::read(out[0], result, sizeof result) == static_cast<ssize_t>(sizeof result);
        ::close(out[0]);
        if (pid > 0) ::waitpid(pid, nullptr, 0);
        if (!got) {
            state.SkipWithError("the child reported nothing");
            return;
        }
        state.SetIterationTime(result[0]);
        faultsKiB += result[1];
    }
    state.counters["committed_KiB"] =
        faultsKiB / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}
BENCHMARK(BuildUiBusRings)->UseManualTime()->Iterations(50)->Unit(benchmark::kMicrosecond);

// The real command ring and boost's queue with four producers, in alternating order (ABBA) over 16
// rounds of about a quarter of a second each, after a warm-up round and a sizing round of each:
// millions of items a second, median and spread (min, max) of each, and the ratio of the medians.
void CommandRingAgainstBoost(benchmark::State& state) {
    constexpr int kRounds = 16;
    constexpr int kProducers = 4;
    auto ours = std::make_unique<OurRingOfCommand>();
    auto boost = std::make_unique<BoostQueueOfBlob>();
    std::vector<double> ourRates;
    std::vector<double> boostRates;
    // One round of each first, not counted: the ring's cells are committed as the first lap reaches
    // them, and a cold first round would stand for the start-up cost, not the throughput. A second
    // one sizes the counted rounds: each queue moves as many items as it does in about a quarter of a
    // second, so that both are measured over windows of the same length. With the same number of
    // items, the faster queue's rounds would be several times shorter, and a thread descheduled for a
    // few milliseconds would weigh that much more in its spread.
    MoveItems(*ours, kProducers);
    MoveItems(*boost, kProducers);
    constexpr double kRoundSeconds = 0.25;
    const auto itemsFor = [](double seconds) {
        const double items = kItemsPerIteration / seconds * kRoundSeconds;
        const int whole = static_cast<int>(items) / kProducers * kProducers;
        return whole > kProducers ? whole : kProducers;
    };
    const int ourItems = itemsFor(MoveItems(*ours, kProducers));
    const int boostItems = itemsFor(MoveItems(*boost, kProducers));
    const auto ourRound = [&] { return ourItems / MoveItems(*ours, kProducers, ourItems) / 1e6; };
    const auto boostRound = [&] { return boostItems / MoveItems(*boost, kProducers, boostItems) / 1e6; };
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            if (round % 2 == 0) {
                ourRates.push_back(ourRound());
                boostRates.push_back(boostRound());
            } else {
                boostRates.push_back(boostRound());
                ourRates.push_back(ourRound());
            }
        }
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    const auto [ourMin, ourMax] = std::minmax_element(ourRates.begin(), ourRates.end());
    const auto [boostMin, boostMax] = std::minmax_element(boostRates.begin(), boostRates.end());
    state.counters["ours_Mps"] = median(ourRates);
    state.counters["ours_min"] = *ourMin;
    state.counters["ours_max"] = *ourMax;
    state.counters["boost_Mps"] = median(boostRates);
    state.counters["boost_min"] = *boostMin;
    state.counters["boost_max"] = *boostMax;
    state.counters["ratio"] = median(ourRates) / median(boostRates);
    // Spread as max/min of each side: the ring should swing no more than boost's queue.
    state.counters["ours_swing"] = *ourMax / *ourMin;
    state.counters["boost_swing"] = *boostMax / *boostMin;
}
BENCHMARK(CommandRingAgainstBoost)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_TEMPLATE(Throughput, OurRingOfBlob)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(Throughput, OurRingOfCommand)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(Throughput, BoostQueueOfBlob)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
