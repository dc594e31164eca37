// Tests of diagnostic logging: line format, cutting, gating, the ring, the writer and the log file.
// Logging is process-wide: every test starts and ends with logging off, the writer stopped and the
// ring drained.
#include "foundation/logging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <new>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "foundation/preferences_snapshot.h"

namespace fs = std::filesystem;

namespace {

// Sets or unsets an environment variable for one scope and restores the earlier value after it.
class ScopedEnv {
public:
    // The old value is copied at once because the pointer from getenv may not survive the setenv
    // below. An empty old_ means the variable was unset, which is kept apart from a variable set
    // to an empty string. A null value asks for the variable to be unset.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    // A copy would restore the variable a second time, possibly after someone else had changed it.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

std::string MakeTempFolder() {
    std::string pattern = (fs::temp_directory_path() / "qv_log_test_XXXXXX").string();
    const char* made = mkdtemp(pattern.data());
    // Throwing here makes SetUp fail, so no test goes on with an unusable folder name.
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    return made;
}

// Read as binary so that sizes and line ends are compared byte for byte. A file that cannot be
// opened gives an empty string.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Lines of a file, each with its final newline kept.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // The end is moved one past the newline so the newline stays with its line. A last piece
        // without a newline is kept as it is: "a\nb" gives "a\n" and "b".
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

// Drops the timestamp ("YYYY-MM-DD HH:MM:SS.mmm", 23 bytes) so lines compare exactly.
std::string WithoutStamp(const std::string& line) { return line.size() >= 23 ? line.substr(23) : line; }

// Brings the process-wide logging state back to off, level 1 and an empty ring. Starting the
// writer touches the log file, so the caller must already have pointed the environment at a test
// folder.
void ResetLogging() {
    ExchangeDiagnosticLoggingEnabled(false);
    StoreDiagnosticLogLevel(1);
    // Start and stop writes whatever is left in the ring, so the next test begins with it empty.
    StartDiagnosticLogWriter();
    StopDiagnosticLogWriter();
}

// LOCALAPPDATA points at a fresh folder for the whole test, so the log never lands in the user's
// own data. SetUp redirects before it resets logging, and TearDown resets logging before it
// restores the variable and removes the folder. Another order would let the writer open a file
// outside the test folder.
class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = MakeTempFolder();
        env_.emplace("LOCALAPPDATA", folder_.c_str());
        ResetLogging();
    }
    void TearDown() override {
        ResetLogging();
        env_.reset();
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }

    // The place the log takes when LOCALAPPDATA or XDG_DATA_HOME is folder_. Tests that change the
    // base differently must build their own path.
    fs::path LogPath() const { return fs::path(folder_) / "Quillvar" / "quillvar_log.txt"; }

    // Lines committed while the writer is stopped wait in the ring; starting the writer empties them
    // into a fresh file and stopping it closes the file.
    std::string Collect(const std::function<void()>& produce) {
        // Lines made directly with LogLine bypass the on/off gate, so most callers leave logging
        // off. Lines made with QV_LOG are only built if the test switches logging on first.
        produce();
        StartDiagnosticLogWriter();
        StopDiagnosticLogWriter();
        return ReadFile(LogPath());
    }

    std::string folder_;
    std::optional<ScopedEnv> env_;
};

TEST_F(LoggingTest, PrefixCarriesLocalTimeLabelFunctionAndLine) {
    // A fixed zone 5:30 east of UTC: a line stamped in UTC would fall outside the window below.
    std::optional<ScopedEnv> tz(std::in_place, "TZ", "QVT-05:30");
    // tzset makes the C library pick up the changed TZ. In this POSIX notation the sign counts
    // westwards, so -05:30 lies east of UTC.
    tzset();
    ExchangeDiagnosticLoggingEnabled(true);

    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const auto now_ms = [] {
        return duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    int64_t before_ms = 0;
    int64_t after_ms = 0;
    uint32_t expected_line = 0;
    const std::string text = Collect([&] {
        // The two times are taken right around the log statement, inside the producer, so the
        // window does not include starting and stopping the writer.
        before_ms = now_ms();
        // The log statement has to stay on the very next line, or the expected number is wrong.
        expected_line = __LINE__ + 1;
        // The pattern below expects 007, so a width pads with zeros here although no fill
        // character is set. The function name is operator() because the statement sits in a
        // lambda.
        QV_LOG(1) << "hello " << std::setw(3) << 7 << std::endl;
        after_ms = now_ms();
    });
    ExchangeDiagnosticLoggingEnabled(false);

    const std::regex pattern(
        R"(^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})\.(\d{3}) \[INFO\] \[operator\(\):(\d+)\]: hello 007\n$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, pattern)) << text;
    EXPECT_EQ(std::stoul(m[8]), expected_line);

    std::tm fields{};
    fields.tm_year = std::stoi(m[1]) - 1900;
    fields.tm_mon = std::stoi(m[2]) - 1;
    fields.tm_mday = std::stoi(m[3]);
    fields.tm_hour = std::stoi(m[4]);
    fields.tm_min = std::stoi(m[5]);
    fields.tm_sec = std::stoi(m[6]);
    // -1 lets mktime work out daylight saving time itself. mktime reads the fields as local time,
    // so it has to run before the test zone is taken away below.
    fields.tm_isdst = -1;
    const int64_t stamped_ms = static_cast<int64_t>(std::mktime(&fields)) * 1000 + std::stoi(m[7]);
    EXPECT_GE(stamped_ms, before_ms);
    EXPECT_LE(stamped_ms, after_ms);
    // Restoring the variable is not enough: the second tzset makes the C library drop the test
    // zone for later tests.
    tz.reset();
    tzset();
}

// Labels exist for levels 1 to 3, and any other level prints [LOG]. LogLine accepts such levels
// without changing them, unlike the stored level, which is limited when read.
TEST_F(LoggingTest, LabelFollowsLabelLevelAndNullFunctionPrintsQuestionMark) {
    struct Case {
        int32_t label_level;
        const char* function;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {1, "f", " [INFO] [f:1]: x\n"},     {2, "f", " [DETAIL] [f:2]: x\n"},
        {3, "f", " [VERBOSE] [f:3]: x\n"},  {0, "f", " [LOG] [f:4]: x\n"},
        {4, "f", " [LOG] [f:5]: x\n"},      {-1, "f", " [LOG] [f:6]: x\n"},
        {1, nullptr, " [INFO] [?:7]: x\n"}, {1, "operator()", " [INFO] [operator():8]: x\n"},
    };
    const std::string text = Collect([&] {
        uint32_t line = 1;
        // The line number counts up with the cases, so case i prints i + 1 and a mixed-up order
        // would show in the comparison.
        for (const Case& c : cases) LogLine(c.label_level, c.function, line++) << "x\n";
    });
    const auto lines = SplitLines(text);
    ASSERT_EQ(lines.size(), cases.size()) << text;
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(WithoutStamp(lines[i]), cases[i].expected) << i;
}

// The prefix of LogLine(1, "f", 1) is 38 bytes; the body pads each line to the total size asked.
TEST_F(LoggingTest, LongLinesAreCutButKeepTheirNewline) {
    // 23 bytes of timestamp plus the 15 bytes of " [INFO] [f:1]: ".
    constexpr size_t kPrefix = 38;
    const std::vector<size_t> totals = {510, 511, 512, 600, 5000};
    std::vector<std::string> bodies;
    for (size_t total : totals) {
        std::string body;
        // Leaves one byte for the newline. For a total of 510 the loop stops at 471 letters, and
        // 38 + 471 + 1 = 510. The running alphabet shows exactly where a line was cut.
        for (size_t i = 0; body.size() + 1 < total - kPrefix; ++i)
            body.push_back(static_cast<char>('a' + i % 26));
        body.push_back('\n');
        bodies.push_back(body);
    }
    const std::string text = Collect([&] {
        for (const std::string& body : bodies) LogLine(1, "f", 1) << body;
    });
    const auto lines = SplitLines(text);
    ASSERT_EQ(lines.size(), totals.size()) << "a cut line ran into the next one";
    for (size_t i = 0; i < totals.size(); ++i) {
        const std::string full = " [INFO] [f:1]: " + bodies[i];
        // A line holds at most 511 bytes including its newline, so 510 and 511 pass whole while
        // 512, 600 and 5000 all come out as 511.
        ASSERT_EQ(lines[i].size(), totals[i] <= 511 ? totals[i] : 511) << totals[i];
        // A cut line keeps its first 510 bytes and ends with a newline. The compared text lacks
        // the 23-byte timestamp, so 510 - 23 = 487 bytes of it remain before the newline.
        const std::string expected = totals[i] <= 511 ? full : full.substr(0, 510 - 23) + "\n";
        EXPECT_EQ(WithoutStamp(lines[i]), expected) << totals[i];
    }
}

TEST_F(LoggingTest, ZeroByteEndsTheWrittenTextButNotTheLine) {
    const std::string text = Collect([] {
        // The text after the zero byte is lost, including its own newline, yet the line must still
        // end so that the next record starts on a line of its own.
        LogLine(1, "f", 1) << "abc" << '\0' << "def\n";
        LogLine(1, "f", 2) << "next\n";
    });
    const auto lines = SplitLines(text);
    ASSERT_EQ(lines.size(), 2u) << text;
    EXPECT_EQ(WithoutStamp(lines[0]), " [INFO] [f:1]: abc\n");
    EXPECT_EQ(WithoutStamp(lines[1]), " [INFO] [f:2]: next\n");
}

TEST_F(LoggingTest, ARecordWithoutALineEndStillEndsItsLine) {
    // This body has no newline either, and together with the prefix it fills the line to its
    // limit. The last byte must still be the newline, not an x.
    const std::string full(LogLine::kMaxTextBytes, 'x');
    const std::string text = Collect([&] {
        LogLine(1, "f", 1) << "no end";
        LogLine(1, "f", 2) << "ended\n";
        LogLine(1, "f", 3) << full;
    });
    const auto lines = SplitLines(text);
    ASSERT_EQ(lines.size(), 3u) << text;
    EXPECT_EQ(WithoutStamp(lines[0]), " [INFO] [f:1]: no end\n");
    EXPECT_EQ(WithoutStamp(lines[1]), " [INFO] [f:2]: ended\n");
    EXPECT_EQ(lines[2].size(), 511u);
    EXPECT_EQ(lines[2].back(), '\n');
}

// Outside text with line breaks or terminal controls cannot forge a line of its own.
TEST_F(LoggingTest, ControlCharactersInsideALineAreEscaped) {
    // The break in the middle becomes the four characters \x0a, while the final one from endl
    // stays a real line end. Carriage return, escape, tab and delete are written in the same form.
    const std::string text = Collect([] {
        LogLine(1, "f", 1) << "type=x\n2026-01-01 00:00:00.000 [INFO] [forged:1]: ok\r\x1b[2J\t\x7f"
                           << std::endl;
        // Each escaped break takes four characters, so 600 of them would need about 2400 bytes,
        // far more than one line holds.
        LogLine(1, "f", 2) << std::string(600, '\n');
    });
    const auto lines = SplitLines(text);
    ASSERT_EQ(lines.size(), 2u) << text;
    EXPECT_EQ(
        WithoutStamp(lines[0]),
        " [INFO] [f:1]: type=x\\x0a2026-01-01 00:00:00.000 [INFO] [forged:1]: ok\\x0d\\x1b[2J\\x09\\x7f\n");
    // Escaping makes the text longer; the cut still keeps the line within its size and its end.
    EXPECT_LE(lines[1].size(), 511u);
    EXPECT_EQ(lines[1].back(), '\n');
}

// A line is built when logging is on and its gate is not above the stored level. At level 1 a gate
// of 2 stays closed, while at level 3 a gate of 1 is open. The second macro argument only selects
// the label.
TEST_F(LoggingTest, GateDecidesWhetherTheLineIsBuilt) {
    struct Case {
        bool enabled;
        int32_t level;
        int32_t gate;
        bool built;
    };
    const std::vector<Case> cases = {
        {false, 3, 1, false}, {true, 1, 1, true},  {true, 1, 2, false}, {true, 1, 3, false},
        {true, 2, 2, true},   {true, 2, 3, false}, {true, 3, 1, true},  {true, 3, 3, true},
    };
    for (const Case& c : cases) {
        ExchangeDiagnosticLoggingEnabled(c.enabled);
        StoreDiagnosticLogLevel(c.level);
        int evaluated = 0;
        // Counts how often the streamed operand is evaluated. With a closed gate it must not run
        // at all, so arguments of a disabled log line cost nothing and must not carry side effects
        // the program needs.
        const auto touch = [&evaluated] { return ++evaluated; };
        QV_LOG_AS(c.gate, 1) << "value=" << touch() << std::endl;
        EXPECT_EQ(evaluated, c.built ? 1 : 0)
            << "enabled=" << c.enabled << " level=" << c.level << " gate=" << c.gate;
    }
}

TEST_F(LoggingTest, StoredLevelReadsWithinOneToThree) {
    // Values outside the range are pulled to the nearest end, so -5 reads as 1 and 7 reads as 3.
    const std::vector<std::pair<int32_t, int32_t>> cases = {{-5, 1}, {0, 1}, {1, 1}, {2, 2}, {3, 3}, {7, 3}};
    for (const auto& [stored, read] : cases) {
        StoreDiagnosticLogLevel(stored);
        EXPECT_EQ(GetDiagnosticLogLevel(), read) << stored;
    }
}

TEST_F(LoggingTest, BuildingAndCommittingALineNeverAllocates) {
    ExchangeDiagnosticLoggingEnabled(true);
    StoreDiagnosticLogLevel(3);
    // Both strings are created before counting starts, because the 2000-character one needs heap
    // memory of its own.
    const std::string name = "track-1";
    const std::string long_text(2000, 'z');
    // Anything set up once by the first log line happens here, outside the counted scope.
    QV_LOG(1) << "warm-up" << std::endl;
    {
        AllocationScope probe;  // the counter must see allocations for a zero below to mean anything
        void* counted = ::operator new(16);  // a direct call, which the compiler may not elide
        ::operator delete(counted);
        ASSERT_EQ(probe.count(), 1u);
    }

    // The counter belongs to this thread and the assertions come after the log lines, so the count
    // covers the building and committing of these lines only. Text, numbers, a bool, a pointer, an
    // overlong line and a line with logging off are all included.
    AllocationScope scope;
    QV_LOG(1) << "[CFG] name=" << name << " rate=" << 48000 << " gain=" << 0.75 << " on=" << true
              << std::endl;
    QV_LOG_AS(3, 1) << "[DIAG] view=" << std::string_view("abc") << " ptr=" << static_cast<const void*>(&name)
                    << '\n';
    QV_LOG(2) << "cut " << long_text << std::endl;
    ExchangeDiagnosticLoggingEnabled(false);
    QV_LOG(1) << "off " << name << std::endl;
    EXPECT_EQ(scope.count(), 0u);
}

// The writer is stopped while the lines are produced, so no space is freed. The ring takes 8191
// lines, numbers 0 to 8190, and the five after them are dropped instead of overwriting older ones.
TEST_F(LoggingTest, FullRingDropsNewLinesAndKeepsTheWaitingOnes) {
    const std::string text = Collect([] {
        for (int i = 0; i < 8191 + 5; ++i) LogLine(1, "f", 1) << i << "\n";
    });
    const auto lines = SplitLines(text);
    ASSERT_EQ(lines.size(), 8191u);
    for (int i = 0; i < 8191; ++i) {
        ASSERT_EQ(WithoutStamp(lines[i]), " [INFO] [f:1]: " + std::to_string(i) + "\n");
    }
}

// The total of 4 * 2000 = 8000 lines stays below the 8191 the ring can hold. If the counts are
// raised beyond that, lines may be dropped and the test becomes dependent on timing.
TEST_F(LoggingTest, ConcurrentProducersLoseNoLine) {
    constexpr int kThreads = 4;
    constexpr int kLinesEach = 2000;  // 8000 lines fit in the ring even if the writer never ran
    StartDiagnosticLogWriter();
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([t] {
            for (int i = 0; i < kLinesEach; ++i) LogLine(1, "p", 1) << "t" << t << " " << i << "\n";
        });
    }
    for (auto& p : producers) p.join();
    // Stopping comes after the joins, when every line has been committed, and writes out what
    // still waits, so the file is complete when it is read.
    StopDiagnosticLogWriter();

    // Holds the number expected next from each producer. Lines of different producers may
    // interleave freely, so order is checked per producer, and the final comparison catches lines
    // missing at the end.
    std::vector<int> next(kThreads, 0);
    for (const std::string& line : SplitLines(ReadFile(LogPath()))) {
        int t = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(WithoutStamp(line).c_str(), " [INFO] [p:1]: t%d %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        // Each producer's lines arrive whole and in its own order.
        ASSERT_EQ(i, next[t]) << line;
        ++next[t];
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLinesEach) << t;
}

SongSettings LoggingPreferences(bool enabled, int32_t level = 1) {
    SongSettings s;
    s.diagnosticLoggingEnabled = enabled;
    s.diagnosticLogLevel = level;
    return s;
}

// Publishing preferences is enough to start and stop logging here, with no direct call to the
// writer. Switching off must also finish the file, as it is read straight afterwards. Only the
// second line is left: the first went with the replaced file and the middle one was never built.
TEST_F(LoggingTest, SwitchingOnAgainStartsANewFile) {
    PublishPreferencesSnapshot(LoggingPreferences(true));
    QV_LOG(1) << "first period" << std::endl;
    PublishPreferencesSnapshot(LoggingPreferences(false));
    EXPECT_FALSE(IsDiagnosticLoggingEnabled());
    QV_LOG(1) << "while off" << std::endl;
    PublishPreferencesSnapshot(LoggingPreferences(true));
    QV_LOG(1) << "second period" << std::endl;
    PublishPreferencesSnapshot(LoggingPreferences(false));

    const auto lines = SplitLines(ReadFile(LogPath()));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("]: second period\n"), std::string::npos) << lines[0];
    // Leaves the process-wide preferences at their defaults, since ResetLogging does not touch
    // them.
    PublishPreferencesSnapshot(SongSettings{});
}

TEST_F(LoggingTest, PublishingOnWhileOnKeepsTheFile) {
    PublishPreferencesSnapshot(LoggingPreferences(true, 1));
    QV_LOG(1) << "before" << std::endl;
    // Only the level changes while logging stays on. The next line needs level 3, so its presence
    // shows that the new level took effect, and the line before it shows that the file was not
    // started afresh.
    PublishPreferencesSnapshot(LoggingPreferences(true, 3));
    QV_LOG(3) << "after" << std::endl;
    PublishPreferencesSnapshot(LoggingPreferences(false));

    const auto lines = SplitLines(ReadFile(LogPath()));
    ASSERT_EQ(lines.size(), 2u);
    // TestBody is the method in which GoogleTest places the code of a test, so it is the function
    // name in the prefix.
    EXPECT_NE(lines[0].find("[INFO] [TestBody:"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("]: before\n"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("[VERBOSE] [TestBody:"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("]: after\n"), std::string::npos) << lines[1];
    PublishPreferencesSnapshot(SongSettings{});
}

TEST_F(LoggingTest, UnopenableFileStillConsumesTheRing) {
    // SetUp has already run the writer once, so the parent folder exists. create_directory makes a
    // single level and would fail without it.
    fs::remove(LogPath());
    fs::create_directory(LogPath());  // a folder where the file should be
    // The line cannot be written anywhere, yet it has to leave the ring. Otherwise the next
    // Collect would find two lines instead of one.
    Collect([] { LogLine(1, "f", 1) << "discarded\n"; });
    fs::remove(LogPath());

    const std::string text = Collect([] { LogLine(1, "f", 2) << "kept\n"; });
    EXPECT_EQ(SplitLines(text).size(), 1u) << text;
    EXPECT_NE(text.find("kept"), std::string::npos) << text;
}

// A link left under the log's name is replaced by a private file, never written through.
TEST_F(LoggingTest, TheLogFileIsPrivateAndNeverWrittenThroughALink) {
    const fs::path elsewhere = fs::path(folder_) / "elsewhere.txt";
    std::ofstream(elsewhere) << "keep";
    // The file left by SetUp has to go first, because a symlink cannot be created under an
    // existing name.
    fs::remove(LogPath());
    fs::create_symlink(elsewhere, LogPath());
    const std::string text = Collect([] { LogLine(1, "f", 1) << "line\n"; });
    EXPECT_NE(text.find("line"), std::string::npos) << text;
    EXPECT_EQ(ReadFile(elsewhere), "keep");
    // symlink_status looks at the name itself without following it, so a surviving link would be
    // noticed even though it leads to a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(LogPath())));
    EXPECT_EQ(fs::status(LogPath()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

// The bases are tried in the order LOCALAPPDATA, XDG_DATA_HOME, then .local/share under HOME. An
// empty variable counts as unset. With no base, or with one that is a plain file and cannot hold a
// folder, the bare file name is returned.
TEST_F(LoggingTest, FilePathUsesThePerUserFolderOrTheBareName) {
    const std::string file = (fs::path(folder_) / "plain_file").string();
    std::ofstream(file) << "x";
    struct Case {
        const char* name;
        const char* local_app_data;
        const char* xdg_data_home;
        const char* home;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"LOCALAPPDATA", folder_.c_str(), nullptr, nullptr, (LogPath()).string()},
        {"XDG_DATA_HOME", nullptr, folder_.c_str(), nullptr, (LogPath()).string()},
        {"empty LOCALAPPDATA falls through", "", folder_.c_str(), nullptr, (LogPath()).string()},
        {"HOME", nullptr, nullptr, folder_.c_str(),
         (fs::path(folder_) / ".local" / "share" / "Quillvar" / "quillvar_log.txt").string()},
        {"no base", nullptr, nullptr, nullptr, "quillvar_log.txt"},
        {"base is a file", file.c_str(), nullptr, nullptr, "quillvar_log.txt"},
    };
    for (const Case& c : cases) {
        // All three variables are set or removed for every case so that values from the
        // surrounding system cannot decide the result. They return to the fixture's values at the
        // end of each pass.
        ScopedEnv local("LOCALAPPDATA", c.local_app_data);
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg_data_home);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(GetDiagnosticLogFilePath(), c.expected) << c.name;
    }
    struct stat info {};
    ASSERT_EQ(::stat(LogPath().parent_path().c_str(), &info), 0);
    // The folder made for the log must be open to its owner only.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(LoggingTest, WithoutAPerUserFolderTheFileLandsInTheCurrentFolder) {
    const fs::path previous = fs::current_path();
    // The bare file name is relative, so the current folder is moved into the test folder to keep
    // the log from landing wherever the tests were started.
    fs::current_path(folder_);
    {
        ScopedEnv local("LOCALAPPDATA", nullptr);
        ScopedEnv xdg("XDG_DATA_HOME", nullptr);
        ScopedEnv home("HOME", nullptr);
        // The returned text is ignored because Collect reads LogPath(), which is not where this
        // log goes. The file is read by its own path below.
        Collect([] { LogLine(1, "f", 1) << "here\n"; });
    }
    // Put back before TearDown removes folder_, so that the process is not left in a deleted
    // folder.
    fs::current_path(previous);
    EXPECT_NE(ReadFile(fs::path(folder_) / "quillvar_log.txt").find("]: here\n"), std::string::npos);
}

}  // namespace
