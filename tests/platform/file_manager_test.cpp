// The desktop opener with a recording launcher: a folder is opened as itself, a file in the file
// manager opens its folder and with the default program opens the file; relative, missing and
// option-like paths start nothing; a launcher that cannot start reports failure.
#include "platform/file_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

class FileManager : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("qv-file-manager-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        std::ofstream(dir / "take.wav") << "x";
        SetExternalProgramLauncher([this](const std::vector<std::string>& argv) {
            launched.push_back(argv);
            return starts;
        });
    }
    void TearDown() override {
        SetExternalProgramLauncher(nullptr);
        fs::remove_all(dir);
    }
    fs::path dir;
    bool starts = true;
    std::vector<std::vector<std::string>> launched;
};

TEST_F(FileManager, OpensFoldersAndFilesWithAnArgumentVector) {
    const std::string file = (dir / "take.wav").string();
    struct Case {
        bool explorer;
        std::string path;
        std::vector<std::vector<std::string>> expected;
    };
    const Case cases[] = {
        {true, dir.string(), {{"xdg-open", dir.string()}}},
        {true, file, {{"xdg-open", dir.string()}}},
        {false, file, {{"xdg-open", file}}},
        {true, (dir / "sub" / ".." / "take.wav").string(), {}},  // "sub" does not exist
        {true, "take.wav", {}},
        {true, "--help", {}},
        {false, (dir / "missing.wav").string(), {}},
        {true, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        launched.clear();
        const bool ok = c.explorer ? OpenInExplorer(c.path) : OpenWithDefaultProgram(c.path);
        EXPECT_EQ(ok, !c.expected.empty());
        EXPECT_EQ(launched, c.expected);
    }
    // A path with a space or a quote is one argument, never split or interpreted.
    const fs::path odd = dir / "a b'$(x)";
    fs::create_directories(odd);
    launched.clear();
    EXPECT_TRUE(OpenInExplorer(odd.string()));
    EXPECT_EQ(launched, (std::vector<std::vector<std::string>>{{"xdg-open", odd.string()}}));

    starts = false;
    EXPECT_FALSE(OpenInExplorer(dir.string()));
}

TEST(DetachedProgram, AProgramThatDoesNotExistIsReportedAsNotStarted) {
    EXPECT_FALSE(StartDetachedProgram({"quillvar-no-such-program-xyz"}));
    EXPECT_FALSE(StartDetachedProgram({}));
    EXPECT_TRUE(StartDetachedProgram({"true"}));
}

}  // namespace
