// The atomic JSON write, settings file reading and backups, and the settings string utilities.
#include "persistence/settings_file_utils.h"

#include <gtest/gtest.h>

#include "persistence/temp_app_data.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

class SettingsFileTest : public ::testing::Test {
protected:
    TempAppData app_data_;
    fs::path target_ = app_data_.folder() / "Settings.json";
};

TEST_F(SettingsFileTest, WritesTheFormatByteForByte) {
    json doc = json::object();
    doc["b"] = 1;
    doc["B"] = json::array({1, 2});
    doc["a"] = {{"inner", "é"}};
    doc["f"] = static_cast<double>(0.95f);
    doc["g"] = 80.0;
    ASSERT_TRUE(WriteJsonFileAtomically(target_.string(), doc));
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
    TempAppData::Write(target_, "{\"old\": true, \"padding\": \"" + std::string(4000, 'x') + "\"}");
    TempAppData::Write(target_.string() + ".tmp", std::string(10000, 'z'));
    ASSERT_TRUE(WriteJsonFileAtomically(target_.string(), json{{"new", 1}}));
    EXPECT_EQ(TempAppData::Read(target_), "{\r\n    \"new\": 1\r\n}");
    EXPECT_FALSE(fs::exists(target_.string() + ".tmp"));
}

TEST_F(SettingsFileTest, FailureLeavesTheTargetAlone) {
    const fs::path missing_folder = app_data_.folder() / "no-such-folder" / "Settings.json";
    EXPECT_FALSE(WriteJsonFileAtomically(missing_folder.string(), json{{"a", 1}}));

    TempAppData::Write(target_, "{\"keep\": 1}");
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
    const Case cases[] = {
        {nullptr, SettingsFileState::kMissing},
        {"{\"a\": 1} trailing words", SettingsFileState::kObject},
        {"\xEF\xBB\xBF{\"a\": 1}", SettingsFileState::kObject},
        {"[1, 2]", SettingsFileState::kUnreadable},
        {"{\"a\": ", SettingsFileState::kUnreadable},
        {"", SettingsFileState::kUnreadable},
    };
    for (const Case& c : cases) {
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

TEST_F(SettingsFileTest, BackupsNeverReplaceEachOther) {
    TempAppData::Write(target_, "first");
    const auto first = BackupUnreadableSettingsFile(target_);
    TempAppData::Write(target_, "second");
    const auto second = BackupUnreadableSettingsFile(target_);
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_FALSE(fs::exists(target_));
    EXPECT_EQ(TempAppData::Read(*first), "first");
    EXPECT_EQ(TempAppData::Read(*second), "second");
    EXPECT_EQ(first->parent_path(), target_.parent_path());
    EXPECT_EQ(first->filename().string().rfind("Settings.json.unreadable-", 0), 0u);
}

TEST_F(SettingsFileTest, ResolvesNames) {
    EXPECT_EQ(ResolvePreferencesFilePath("/etc/x/SettingsPreferences.xml"), "/etc/x/SettingsPreferences.xml");
    EXPECT_EQ(ResolvePreferencesFilePath("SettingsPreferences.xml"),
              (app_data_.folder() / "SettingsPreferences.xml").string());
}

TEST(SettingsStringUtils, CompareAndLowerAsciiOnly) {
    EXPECT_TRUE(EqualsIgnoreCaseAscii("ASIO", "asio"));
    EXPECT_FALSE(EqualsIgnoreCaseAscii("ASIO", "asio "));
    EXPECT_FALSE(EqualsIgnoreCaseAscii("\xC3\x89", "\xC3\xA9"));
    EXPECT_EQ(ToLowerAsciiCopy("Windows WASAPI \xC3\x89Z"), "windows wasapi \xC3\x89z");
}

}  // namespace
