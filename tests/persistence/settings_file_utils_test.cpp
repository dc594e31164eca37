// The atomic JSON write, settings file reading and backups, and the settings string utilities.
#include "persistence/settings/settings_file_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "persistence/settings/settings_write.h"
#include "persistence/temp_app_data.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Runs `fn` on a thread of its own: a call that blocks (a FIFO opened the ordinary way) fails the
// test after a few seconds instead of hanging it; the stuck thread is left behind.
template <typename Fn>
auto Within(Fn fn) -> decltype(fn()) {
    using Result = decltype(fn());
    // The promise is shared between this frame and the thread's lambda, so it is still alive if
    // the wait times out and `fn` finishes much later; one on this stack would be gone by then.
    auto done = std::make_shared<std::promise<Result>>();
    std::future<Result> result = done->get_future();
    // Detached because joining a blocked thread would hang the test as well. `fn` is copied for
    // the same reason, and callers capture the path by value. It must not throw: an exception
    // leaving the thread ends the whole process.
    std::thread([done, fn] { done->set_value(fn()); }).detach();
    if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ADD_FAILURE() << "the call blocked";
        // ADD_FAILURE only records the failure, so the caller still needs a value; `Result` must
        // therefore be default constructible.
        return Result{};
    }
    return result.get();
}

class SettingsFileTest : public ::testing::Test {
protected:
    TempAppData app_data_;
    // Initialised from `app_data_`, so it has to stay declared after it. The folder exists from
    // the start, the file does not.
    fs::path target_ = app_data_.folder() / "Settings.json";
};

TEST_F(SettingsFileTest, WritesTheFormatByteForByte) {
    json doc = json::object();
    // The keys go in as b, B, a, f, g and come out in byte order: B (0x42) before a (0x61), then
    // b, f, g.
    doc["b"] = 1;
    doc["B"] = json::array({1, 2});
    doc["a"] = {{"inner", "é"}};
    // Widening 0.95f to double keeps the float's own value, so the file shows 0.949999988079071
    // and not 0.95.
    doc["f"] = static_cast<double>(0.95f);
    doc["g"] = 80.0;
    ASSERT_TRUE(WriteJsonFileAtomically(target_.string(), doc));
    // Also pinned here: CRLF line ends, four spaces a level, é written as its two UTF-8 bytes
    // instead of an escape, and no line end after the last brace.
    EXPECT_EQ(TempAppData::Read(target_),
              "{\r\n"
              "    \"B\": [\r\n"
              "        1,\r\n"
              "        2\r\n"
              "    ],\r\n"
              "    \"a\": {\r\n"
              "        \"inner\": \"\xC3\xA9\"\r\n"
              "    },\r\n"
              "    \"b\": 1,\r\n"
              "    \"f\": 0.949999988079071,\r\n"
              "    \"g\": 80.0\r\n"
              "}");
    EXPECT_FALSE(fs::exists(target_.string() + ".tmp"));
}

TEST_F(SettingsFileTest, ReplacesTheTargetWholeAndReusesALeftoverTemporaryFile) {
    // Both old files are far longer than the 18 bytes written next, so any tail left from either
    // would show in the comparison.
    TempAppData::Write(target_, "{\"old\": true, \"padding\": \"" + std::string(4000, 'x') + "\"}");
    TempAppData::Write(target_.string() + ".tmp", std::string(10000, 'z'));
    ASSERT_TRUE(WriteJsonFileAtomically(target_.string(), json{{"new", 1}}));
    EXPECT_EQ(TempAppData::Read(target_), "{\r\n    \"new\": 1\r\n}");
    EXPECT_FALSE(fs::exists(target_.string() + ".tmp"));
}

TEST_F(SettingsFileTest, FailureLeavesTheTargetAlone) {
    // A missing parent folder is not created; the call answers false instead of throwing.
    const fs::path missing_folder = app_data_.folder() / "no-such-folder" / "Settings.json";
    EXPECT_FALSE(WriteJsonFileAtomically(missing_folder.string(), json{{"a", 1}}));

    TempAppData::Write(target_, "{\"keep\": 1}");
    // 0xFF never occurs in UTF-8, so turning this document into text throws. The exception reaches
    // the caller and is not turned into false, with the old target intact and no temporary file
    // left.
    json bad = {{"text", std::string("\xFF\xFE")}};
    EXPECT_THROW(WriteJsonFileAtomically(target_.string(), bad), json::exception);
    EXPECT_EQ(TempAppData::Read(target_), "{\"keep\": 1}");
    EXPECT_FALSE(fs::exists(target_.string() + ".tmp"));
}

TEST_F(SettingsFileTest, ReadsOneValueAndClassifiesTheFile) {
    struct Case {
        const char* text;  // null: no file
        SettingsFileState state;
    };
    // Only the first value counts, so trailing words are ignored, and a byte order mark is
    // skipped. An array is valid JSON but not a settings object, and an empty file is unreadable,
    // not missing.
    const Case cases[] = {
        {nullptr, SettingsFileState::kMissing},
        {"{\"a\": 1} trailing words", SettingsFileState::kObject},
        {"\xEF\xBB\xBF{\"a\": 1}", SettingsFileState::kObject},
        {"[1, 2]", SettingsFileState::kUnreadable},
        {"{\"a\": ", SettingsFileState::kUnreadable},
        {"", SettingsFileState::kUnreadable},
    };
    for (const Case& c : cases) {
        // Clears the previous case's file; the null case relies on this to find nothing.
        fs::remove(target_);
        if (c.text) TempAppData::Write(target_, c.text);
        const SettingsFileRead read = ReadSettingsFile(target_);
        EXPECT_EQ(read.state, c.state) << (c.text ? c.text : "(no file)");
        if (read.state == SettingsFileState::kObject) {
            EXPECT_EQ(read.doc.at("a"), 1);
        }
        if (read.state == SettingsFileState::kUnreadable) {
            EXPECT_FALSE(read.error.empty());
        }
    }
}

// What another local process can put under the file's name: a FIFO (which would block a plain read
// for ever), a link to some other file, a file too large or too deeply nested to rewrite. Each reads
// as unreadable at once, and the rewrite keeps it aside instead of following or destroying it.
TEST_F(SettingsFileTest, HostileEntriesUnderTheNameAreSetAsideNeverFollowed) {
    // Lies beside the per-user folder, so clearing that folder between cases does not touch it.
    const fs::path elsewhere = app_data_.base() / "elsewhere.json";
    // With a bound of 3, `deep` is [[[]]] and the object around it makes 4 levels, one too many.
    // The last case strips one bracket from each end, giving [[]] inside the object: exactly 3,
    // still accepted.
    const std::string deep = std::string(kMaxSettingsDepth, '[') + std::string(kMaxSettingsDepth, ']');
    const std::string deeper = "{\"x\": " + deep + "}";
    struct Case {
        const char* name;
        std::function<void()> make;
        bool readable;
    };
    const Case cases[] = {
        {"fifo", [&] { ASSERT_EQ(::mkfifo(target_.c_str(), 0600), 0); }, false},
        {"link", [&] { fs::create_symlink(elsewhere, target_); }, false},
        {"folder", [&] { fs::create_directory(target_); }, false},
        {"too large",
         [&] { TempAppData::Write(target_, "{\"a\": \"" + std::string(kMaxSettingsFileBytes, 'x') + "\"}"); },
         false},
        {"too deep", [&] { TempAppData::Write(target_, deeper); }, false},
        {"deep within the bound",
         [&] { TempAppData::Write(target_, "{\"x\": " + deep.substr(1, deep.size() - 2) + "}"); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Also removes the backup of the previous case, so that the count below is one for each.
        fs::remove_all(app_data_.folder());
        fs::create_directories(app_data_.folder());
        TempAppData::Write(elsewhere, "{\"elsewhere\": 1}");
        c.make();
        const SettingsFileRead read = Within([t = target_] { return ReadSettingsFile(t); });
        EXPECT_EQ(read.state, c.readable ? SettingsFileState::kObject : SettingsFileState::kUnreadable);
        if (c.readable) continue;
        EXPECT_FALSE(read.error.empty());
        (void)LoadSettingsDocumentForRewrite(target_);
        ASSERT_TRUE(WriteJsonFileAtomically(target_.string(), json{{"new", 1}}));
        EXPECT_EQ(TempAppData::Read(target_), "{\r\n    \"new\": 1\r\n}");
        // symlink_status looks at the entry itself; status would follow a link and report the file
        // behind it.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target_)));
        EXPECT_EQ(fs::status(target_).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(TempAppData::Read(elsewhere), "{\"elsewhere\": 1}") << "written through a link";
        // Each comparison adds 0 or 1, so this counts the names that carry the backup marker.
        int kept_aside = 0;
        for (const auto& e : fs::directory_iterator(app_data_.folder()))
            kept_aside += e.path().filename().string().find(".unreadable-") != std::string::npos;
        EXPECT_EQ(kept_aside, 1);
    }
}

// A FIFO or a link left under the temporary name is never written into.
TEST_F(SettingsFileTest, TheTemporaryFileIsAlwaysMadeAnew) {
    const fs::path temp = target_.string() + ".tmp";
    const fs::path elsewhere = app_data_.base() / "elsewhere.txt";
    TempAppData::Write(elsewhere, "untouched");
    // Opening a FIFO for writing in the ordinary way waits for a reader, hence the call through
    // Within.
    ASSERT_EQ(::mkfifo(temp.c_str(), 0600), 0);
    ASSERT_TRUE(Within([t = target_] { return WriteJsonFileAtomically(t.string(), json{{"a", 1}}); }));
    // Works only because the first write left nothing under the temporary name; create_symlink
    // throws if the name is taken.
    fs::create_symlink(elsewhere, temp);
    ASSERT_TRUE(WriteJsonFileAtomically(target_.string(), json{{"a", 2}}));
    EXPECT_EQ(TempAppData::Read(elsewhere), "untouched");
    EXPECT_EQ(TempAppData::Read(target_), "{\r\n    \"a\": 2\r\n}");
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
}

TEST_F(SettingsFileTest, BackupsNeverReplaceEachOther) {
    TempAppData::Write(target_, "first");
    // A backup moves the file away instead of copying it, so the second one needs a newly written
    // target. Both are made moments apart and must still get different names.
    const auto first = BackupUnreadableSettingsFile(target_);
    TempAppData::Write(target_, "second");
    const auto second = BackupUnreadableSettingsFile(target_);
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_FALSE(fs::exists(target_));
    EXPECT_EQ(TempAppData::Read(*first), "first");
    EXPECT_EQ(TempAppData::Read(*second), "second");
    EXPECT_EQ(first->parent_path(), target_.parent_path());
    // rfind with position 0 can match only at the start, so 0 means the name begins with this
    // prefix.
    EXPECT_EQ(first->filename().string().rfind("Settings.json.unreadable-", 0), 0u);
}

TEST_F(SettingsFileTest, ResolvesNames) {
    // An absolute path is returned as it is; a bare name is placed in the per-user folder.
    EXPECT_EQ(ResolvePreferencesFilePath("/etc/x/SettingsPreferences.xml"), "/etc/x/SettingsPreferences.xml");
    EXPECT_EQ(ResolvePreferencesFilePath("SettingsPreferences.xml"),
              (app_data_.folder() / "SettingsPreferences.xml").string());
}

TEST(SettingsStringUtils, CompareAndLowerAsciiOnly) {
    EXPECT_TRUE(EqualsIgnoreCaseAscii("ASIO", "asio"));
    EXPECT_FALSE(EqualsIgnoreCaseAscii("ASIO", "asio "));
    // É and é differ only in case, but their bytes lie outside ASCII, so they compare as different
    // and lowering leaves them alone.
    EXPECT_FALSE(EqualsIgnoreCaseAscii("\xC3\x89", "\xC3\xA9"));
    EXPECT_EQ(ToLowerAsciiCopy("Windows WASAPI \xC3\x89Z"), "windows wasapi \xC3\x89z");
}

}  // namespace
