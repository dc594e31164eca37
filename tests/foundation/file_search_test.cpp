// Tests of the file search by extension, on a temporary folder tree.
#include "foundation/file_search.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "foundation/logging.h"

namespace fs = std::filesystem;

namespace {

// The parent folders are created first, because ofstream does not create them. The one byte of
// content has no meaning.
void Touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

// A file that cannot be opened reads as an empty string, so callers cannot tell a missing file
// from an empty one.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs `action` with diagnostic logging on at `level`, the log file in a per-user folder under
// `base`, and returns what reached the file.
std::string LoggedDuring(const fs::path& base, int level, const std::function<void()>& action) {
    // The old value is copied before setenv, since the pointer from getenv may no longer be valid
    // after the environment changes.
    const char* old_base = std::getenv("LOCALAPPDATA");
    const std::string saved = old_base ? old_base : "";
    ::setenv("LOCALAPPDATA", base.c_str(), 1);
    const int32_t old_level = GetDiagnosticLogLevel();
    const bool was_enabled = ExchangeDiagnosticLoggingEnabled(true);
    StoreDiagnosticLogLevel(level);
    StartDiagnosticLogWriter();
    action();
    // The writer is stopped before the file is read, so the lines logged by the action have
    // reached it.
    StopDiagnosticLogWriter();
    ExchangeDiagnosticLoggingEnabled(was_enabled);
    StoreDiagnosticLogLevel(old_level);
    // The path has to be asked for while LOCALAPPDATA still points at the test folder. After the
    // restore below it could name a different file.
    const std::string text = ReadFile(GetDiagnosticLogFilePath());
    if (old_base) {
        ::setenv("LOCALAPPDATA", saved.c_str(), 1);
    } else {
        ::unsetenv("LOCALAPPDATA");
    }
    return text;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Each test gets its own temporary folder. The searched tree sits one level down in root_, so log
// files and locked folders placed directly in tmp_ stay out of the results.
class FileSearchTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so it needs a writable string, and
        // templ then holds the real folder name.
        std::string templ = (fs::temp_directory_path() / "qv_search_XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        tmp_ = templ;
        // Readable by everyone so that the unprivileged checks below can walk it.
        fs::permissions(tmp_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        root_ = tmp_ / "tree";
        // The names cover mixed case, several dots, no extension, a name that is only a dot and
        // the extension, and a folder that itself ends in .xml. Touch creates the folders on the
        // way.
        for (const char* f : {"a.xml", "B.Xml", "archive.tar.xml", "noext", ".xml", "notes.txt",
                              "dir.xml/inner.xml", "sub/c.XML", "sub/deeper/d.xml", "sub/e.txt"}) {
            Touch(root_ / f);
        }
        // Link targets are relative to the folder holding the link. Only the first link leads to a
        // real file: the second points nowhere and the third points at itself, so neither may be
        // listed. Following linkdir would report the files of sub a second time under another
        // path.
        fs::create_symlink("a.xml", root_ / "link_to_a.xml");
        fs::create_symlink("missing", root_ / "dangling.xml");
        fs::create_symlink("loop.xml", root_ / "loop.xml");
        fs::create_directory_symlink("sub", root_ / "linkdir");
    }
    void TearDown() override {
        // The error_code form is used so that a failed clean-up does not throw out of TearDown.
        std::error_code ec;
        fs::remove_all(tmp_, ec);
    }

    std::string P(const char* relative) const { return (root_ / relative).string(); }

    fs::path tmp_;
    fs::path root_;
};

TEST_F(FileSearchTest, MatchesExtensionIgnoringCase) {
    // Only direct children that are files, or links to files, belong here. The folder dir.xml, the
    // file named just .xml and the two broken links are left out although their names end in .xml.
    const std::vector<std::string> top = {P("B.Xml"), P("a.xml"), P("archive.tar.xml"), P("link_to_a.xml")};
    const std::vector<std::string> all = {
        P("B.Xml"),         P("a.xml"),     P("archive.tar.xml"), P("dir.xml/inner.xml"),
        P("link_to_a.xml"), P("sub/c.XML"), P("sub/deeper/d.xml")};
    const struct {
        const char* extension;
        int recursive;
        std::vector<std::string> expected;
    } cases[] = {
        {"xml", 0, top},
        {"XML", 0, top},
        {"xMl", 0, top},
        {"xml", 1, all},
        {"xml", -1, all},  // any non-zero flag recurses
        {".xml", 1, {}},   // the extension is given without its dot
        {"txt", 0, {P("notes.txt")}},
        {"txt", 1, {P("notes.txt"), P("sub/e.txt")}},
        {"wav", 1, {}},
    };
    // Both sides are sorted because the order in which a folder's entries are listed is
    // unspecified.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.extension << " recursive=" << c.recursive);
        EXPECT_EQ(Sorted(FindFilesWithExtension(root_.string(), c.extension, c.recursive)),
                  Sorted(c.expected));
    }
}

// The folder text is passed with a trailing slash, and the exact comparison shows that no second
// slash is added and the path is not rewritten. One match exists at this level, so no sorting is
// needed.
TEST_F(FileSearchTest, ResultsKeepTheFolderAsGiven) {
    const auto found = FindFilesWithExtension(root_.string() + "/sub/", "xml", 0);
    EXPECT_EQ(found, std::vector<std::string>{root_.string() + "/sub/c.XML"});
}

TEST_F(FileSearchTest, InvalidFoldersGiveEmptyList) {
    // The cases cover an empty name, a missing folder, a plain file, a path that leads through a
    // file, a dangling link and a 5000-character name, which is longer than common file systems
    // accept. None may throw, in contrast to the access error tested further down.
    for (const std::string& folder : {std::string(), P("no_such_folder"), P("a.xml"), P("a.xml/below_a_file"),
                                      P("dangling.xml"), root_.string() + "/" + std::string(5000, 'n')}) {
        // Cut to 80 characters so that the very long name does not flood a failure message.
        SCOPED_TRACE(folder.substr(0, 80));
        EXPECT_TRUE(FindFilesWithExtension(folder, "xml", 1).empty());
    }
}

TEST_F(FileSearchTest, InvalidFolderIsLoggedAtLevelThree) {
    const std::string missing = P("no_such_folder");
    const std::string line = "FindFilesWithExtension: invalid directory '" + missing + "'";
    const std::string at3 = LoggedDuring(tmp_, 3, [&] { FindFilesWithExtension(missing, "xml", 0); });
    EXPECT_NE(at3.find(line), std::string::npos) << at3;
    EXPECT_NE(at3.find("[INFO]"), std::string::npos) << at3;
    // The line is gated at level 3 although its label is [INFO], so level 2 must leave the log
    // empty. This also relies on each run starting a fresh file, as the previous call logged to
    // the same path. An empty folder name is not logged even at level 3.
    EXPECT_EQ(LoggedDuring(tmp_, 2, [&] { FindFilesWithExtension(missing, "xml", 0); }), "");
    EXPECT_EQ(LoggedDuring(tmp_, 3, [&] { FindFilesWithExtension("", "xml", 0); }), "");
}

// Runs `check` in a child process without root's power to bypass permissions, so that access
// errors really happen; the child's exit code carries the verdict.
void ExpectUnprivileged(const std::function<bool()>& check) {
    // The statement runs in a forked child, so dropping privileges does not affect the test
    // process. The group is changed before the user, because after setuid the process may no
    // longer change its group. _Exit skips static destructors and exit handlers in the child. Exit
    // code 1 means the check failed and 2 that privileges could not be dropped.
    EXPECT_EXIT(
        {
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
                std::fprintf(stderr, "cannot drop privileges\n");
                std::_Exit(2);
            }
            std::_Exit(check() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(FileSearchTest, AccessErrorOnTheFolderItselfIsThrown) {
    fs::create_directories(tmp_ / "locked" / "inner");
    // Without search permission on the outer folder, even asking about the inner one fails with
    // permission denied, which is a different result from "not found".
    fs::permissions(tmp_ / "locked", fs::perms::none);
    const std::string folder = (tmp_ / "locked" / "inner").string();
    ExpectUnprivileged([&] {
        try {
            FindFilesWithExtension(folder, "xml", 0);
        } catch (const fs::filesystem_error& e) {
            return e.code() == std::errc::permission_denied;
        }
        // The expected outcome is an exception, so returning normally is the failure. The text on
        // stderr appears in the report of the failed exit check.
        std::fprintf(stderr, "no exception\n");
        return false;
    });
}

TEST_F(FileSearchTest, UnreadableSubfolderEndsScanWithPartialList) {
    Touch(root_ / "sub" / "locked" / "hidden.xml");
    // The folder is sealed only after its file has been created. The scan can still see its name
    // in sub but cannot open it.
    fs::permissions(root_ / "sub" / "locked", fs::perms::none);
    const std::string folder = root_.string();
    const fs::path log_base = tmp_ / "logs";
    fs::create_directories(log_base);
    // The child may run under another user id and must be able to create its log folder here,
    // hence write access for everyone.
    fs::permissions(log_base, fs::perms::all | fs::perms::sticky_bit);
    const std::vector<std::string> reachable = {
        P("B.Xml"),         P("a.xml"),     P("archive.tar.xml"), P("dir.xml/inner.xml"),
        P("link_to_a.xml"), P("sub/c.XML"), P("sub/deeper/d.xml")};
    ExpectUnprivileged([&] {
        std::vector<std::string> found;
        bool escaped = false;
        // Exceptions are caught inside the action so that LoggedDuring still stops the writer and
        // returns the log, which the check needs in both cases.
        const std::string log = LoggedDuring(log_base, 3, [&] {
            try {
                found = FindFilesWithExtension(folder, "xml", 1);
            } catch (...) {
                escaped = true;
            }
        });
        // Both conditions matter: the recursive scan must not throw, and it must leave a log line
        // naming the folder it was asked to search.
        if (escaped ||
            log.find("FindFilesWithExtension filesystem_error for '" + folder + "': ") == std::string::npos) {
            std::fprintf(stderr, "escaped=%d log=%s\n", escaped, log.c_str());
            return false;
        }
        // Whatever was listed before the failure is kept; nothing unreachable appears.
        return std::all_of(found.begin(), found.end(), [&](const std::string& f) {
            // Folder order is unspecified, so the scan may meet the locked folder early or late.
            // Only membership in the reachable list is checked, not the number of files found.
            return std::find(reachable.begin(), reachable.end(), f) != reachable.end();
        });
    });
    // The non-recursive scan never enters the subfolder and is complete.
    ExpectUnprivileged([&] { return FindFilesWithExtension(folder, "xml", 0).size() == 4; });
}

}  // namespace
