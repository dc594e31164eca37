// Tests of the per-user folder, resource root and path helpers, on temporary folder trees.
#include "foundation/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace fs = std::filesystem;

namespace {

// Checks how file names become locations: which bare names belong in the per-user folder, where
// that folder gets created, and how the resource root is found by climbing from a start folder to
// a marker. PathsTest gives each of its tests a fresh temporary tree, filled through Touch and
// Below, and puts the working directory back afterwards. ScopedEnv swaps the environment variables
// that steer the lookup. Environment and working directory belong to the whole process, so these
// tests depend on both being restored and cannot share a process with threads that change them.
void Touch(const fs::path& p) {
    // An output stream does not create missing folders, so the parents must exist before the file
    // is opened.
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

// An environment variable set (or unset) for one test and restored afterwards.
class ScopedEnv {
public:
    // The old value is copied into a string before the change, because setenv or unsetenv may
    // invalidate the pointer getenv returned. An absent value unsets the variable, which is
    // different from setting it to empty text.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    // Guards are destroyed in reverse order of construction, so nested guards on one name unwind
    // to the outermost old value.
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Only the pointer is kept, so the name must outlive the guard; the callers here pass string
    // literals.
    const char* name_;
    // Stays without a value when the variable was not set, which makes the destructor unset it
    // instead of leaving an empty one behind.
    std::optional<std::string> old_;
};

class PathsTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so it needs a writable string and not
        // a literal.
        std::string templ = (fs::temp_directory_path() / "qv_paths_XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        // The temporary folder may itself be reached through a symbolic link. The tests compare
        // tmp_ with canonical results, so it has to be canonical as well.
        tmp_ = fs::canonical(templ);
        saved_cwd_ = fs::current_path();
    }
    void TearDown() override {
        // Leaves the tree before deleting it; otherwise the process would stay in a removed folder
        // and the next current_path() call would fail.
        fs::current_path(saved_cwd_);
        // The error_code overload keeps a failed clean-up from throwing.
        std::error_code ec;
        fs::remove_all(tmp_, ec);
    }

    // root/l1/l2/.../l<depth>, created.
    fs::path Below(const fs::path& root, int depth) {
        // Depth 0 gives root itself. The level names are fixed, so calls on one root share a
        // single chain: depth 5 lies directly inside the folder returned for depth 4.
        fs::path p = root;
        for (int i = 1; i <= depth; ++i) p /= "l" + std::to_string(i);
        fs::create_directories(p);
        return p;
    }

    fs::path tmp_;
    fs::path saved_cwd_;
};

TEST_F(PathsTest, PerUserNamesAreBareAndExact) {
    // The whole path string must match, letter case included. Even "./" in front makes the name an
    // ordinary relative path.
    const struct {
        const char* path;
        bool per_user;
    } cases[] = {
        {"SettingsPreferences.xml", true},
        {"SettingsAudioMidi.xml", true},
        {"MidiMapping.xml", true},
        {"plugin_metadata.json", true},
        {"settingspreferences.xml", false},
        {"SETTINGSPREFERENCES.XML", false},
        {"./SettingsPreferences.xml", false},
        {"sub/SettingsPreferences.xml", false},
        {"/SettingsPreferences.xml", false},
        {"SettingsPreferences.xml.bak", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsPerUserSettingsFileName(c.path), c.per_user) << c.path;
}

TEST_F(PathsTest, PerUserNameGoesIntoCreatedPrivateFolderUnderLocalAppData) {
    ScopedEnv local("LOCALAPPDATA", tmp_.string());
    const fs::path folder = tmp_ / "Quillvar";
    // Establishes that the folder is absent, so its later presence shows that resolving the name
    // created it.
    ASSERT_FALSE(fs::exists(folder));

    EXPECT_EQ(ResolveAppDataPath("SettingsPreferences.xml"), folder / "SettingsPreferences.xml");
    ASSERT_TRUE(fs::is_directory(folder));
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask drops the file type bits; 0700 then means full access for the owner and none for
    // group or others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(PathsTest, PerUserNameUsesXdgDataHomeWithoutLocalAppData) {
    // Removed explicitly, since a value inherited from the caller's environment could be used in
    // place of XDG_DATA_HOME.
    ScopedEnv local("LOCALAPPDATA", std::nullopt);
    ScopedEnv xdg("XDG_DATA_HOME", tmp_.string());
    EXPECT_EQ(ResolveAppDataPath("MidiMapping.xml"), tmp_ / "Quillvar" / "MidiMapping.xml");
}

TEST_F(PathsTest, PerUserNameFallsBackToExecutableFolder) {
    // A regular file used as the base folder: no directory can be created beneath it, so creation
    // fails whatever the user's permissions.
    Touch(tmp_ / "not_a_folder");
    const struct {
        const char* name;
        std::optional<std::string> local, xdg, home;
    } cases[] = {
        {"no base folder known", std::nullopt, std::nullopt, std::nullopt},
        {"per-user folder cannot be created", (tmp_ / "not_a_folder").string(), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv local("LOCALAPPDATA", c.local);
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(ResolveAppDataPath("plugin_metadata.json"),
                  GetExecutableDirectory() / "plugin_metadata.json");
    }
}

TEST_F(PathsTest, OtherRelativePathsResolveAgainstResourceRoot) {
    // The per-user folder is usable here, so the inequality below shows it was passed over, not
    // that it was unavailable.
    ScopedEnv local("LOCALAPPDATA", tmp_.string());
    for (const char* p :
         {"./SettingsPreferences.xml", "sub/SettingsPreferences.xml", "settingspreferences.xml", "samples"}) {
        SCOPED_TRACE(p);
        const fs::path resolved = ResolveAppDataPath(p);
        // The expected value goes through the same helper, so it holds whether or not the entry
        // exists under the root.
        EXPECT_EQ(resolved, CanonicalPathIfExists(FindAppResourceRoot() / p));
        EXPECT_NE(resolved.parent_path(), tmp_ / "Quillvar");
    }
    // Appending an empty path with the / operator would add a trailing separator and compare
    // unequal; the root must come back as it is.
    EXPECT_EQ(ResolveAppDataPath(""), FindAppResourceRoot());
}

TEST_F(PathsTest, AbsolutePathsAreCanonicalWhenTheyExist) {
    Touch(tmp_ / "real" / "file.txt");
    fs::create_directory_symlink(tmp_ / "real", tmp_ / "link");
    EXPECT_EQ(ResolveAppDataPath(tmp_ / "link" / "file.txt"), tmp_ / "real" / "file.txt");
    EXPECT_EQ(ResolveAppDataPath(tmp_ / "missing" / "x.xml"), tmp_ / "missing" / "x.xml");
}

TEST_F(PathsTest, CanonicalHelpers) {
    Touch(tmp_ / "real" / "file.txt");
    fs::create_directory_symlink(tmp_ / "real", tmp_ / "link");
    // The link and ".." parts are deliberate: an unchanged result shows that a missing path is
    // neither resolved nor tidied up.
    const fs::path missing = tmp_ / "link" / ".." / "nothing";
    EXPECT_EQ(CanonicalPathIfExists(tmp_ / "link" / "file.txt"), tmp_ / "real" / "file.txt");
    EXPECT_EQ(CanonicalPathIfExists(missing), missing);
    EXPECT_EQ(CanonicalPathIfExists(""), fs::path());
    EXPECT_EQ(CanonicalOrSelf(tmp_ / "link"), (tmp_ / "real").string());
    EXPECT_EQ(CanonicalOrSelf(missing), missing.string());
}

TEST_F(PathsTest, ExecutableDirectoryHoldsThisProgram) {
    const fs::path dir = GetExecutableDirectory();
    ASSERT_FALSE(dir.empty());
    // On Linux /proc/self/exe links to the running binary, which gives the expected folder
    // independently.
    EXPECT_EQ(dir, fs::canonical("/proc/self/exe").parent_path());
}

TEST_F(PathsTest, AddFolderAndAncestorsVisitsCountPlusOneAndSkipsDuplicates) {
    const fs::path deep = Below(tmp_, 3);
    std::vector<fs::path> list;
    // A count of 2 means the folder and two parents, nearest first.
    AddFolderAndAncestors(list, deep, 2);
    EXPECT_EQ(list, (std::vector<fs::path>{deep, tmp_ / "l1" / "l2", tmp_ / "l1"}));

    // Visits l2, l1 and tmp_. The first two are already listed, so only tmp_ is added and the size
    // goes from 3 to 4. Duplicates still use up the count.
    AddFolderAndAncestors(list, tmp_ / "l1" / "l2" / "", 2);  // trailing separator, same folders
    EXPECT_EQ(list.size(), 4u);
    EXPECT_EQ(list.back(), tmp_);

    std::vector<fs::path> missing;
    AddFolderAndAncestors(missing, tmp_ / "no" / "such", 4);
    EXPECT_EQ(missing.front(), tmp_ / "no" / "such");  // kept although it does not exist
    // With /tmp as temporary folder the five entries are such, no, the test folder, /tmp and /.
    // The test needs at least that much depth above the missing folder.
    EXPECT_EQ(missing.size(), 5u);

    std::vector<fs::path> root;
    AddFolderAndAncestors(root, "/", 4);
    // The root has no parent to climb to, so the walk ends after one entry despite the count of 4.
    EXPECT_EQ(root, std::vector<fs::path>{"/"});

    std::vector<fs::path> none;
    AddFolderAndAncestors(none, "", 4);
    EXPECT_TRUE(none.empty());
}

TEST_F(PathsTest, EachMarkerMakesAWebUiRoot) {
    const char* markers[] = {"web/index.html", "ViraverAvud-mock/dist/index.html", kDevTreeMarkerFile,
                             kDevTreeHiddenMarkerFile};
    for (size_t i = 0; i < std::size(markers); ++i) {
        const char* m = markers[i];
        SCOPED_TRACE(m);
        // Each marker gets its own folder, so an earlier marker cannot make a later check pass.
        const fs::path d = tmp_ / ("root_" + std::to_string(i));
        fs::create_directories(d);
        EXPECT_FALSE(IsWebUiRoot(d));
        Touch(d / m);
        EXPECT_TRUE(IsWebUiRoot(d));
    }
    EXPECT_FALSE(IsWebUiRoot(""));
    fs::create_directories(tmp_ / "bare" / "web" / "index.html");  // a folder is still "something there"
    EXPECT_TRUE(IsWebUiRoot(tmp_ / "bare"));
}

TEST_F(PathsTest, ResourceRootSearchDepth) {
    const fs::path cwd_root = tmp_ / "cwd_root";
    const fs::path exe_root = tmp_ / "exe_root";
    Touch(cwd_root / "web" / "index.html");
    Touch(exe_root / "ViraverAvud-mock" / "dist" / "index.html");
    const fs::path plain = Below(tmp_ / "plain", 5);  // no marker anywhere within 5 levels

    // The search covers the start folder and four parents. From depth 4 it visits l4, l3, l2, l1
    // and then the root holding the marker; from depth 5 it stops at l1. The current folder's
    // chain is tried first, then the executable's. With no marker found the executable folder is
    // returned, or the current folder if no executable folder is known.
    const struct {
        const char* name;
        fs::path current, exe, expected;
    } cases[] = {
        {"current folder 4 below", Below(cwd_root, 4), plain, cwd_root},
        {"current folder 5 below", Below(cwd_root, 5), plain, plain},
        {"current folder itself", cwd_root, plain, cwd_root},
        {"executable 4 below", plain, Below(exe_root, 4), exe_root},
        {"executable 5 below", plain, Below(exe_root, 5), Below(exe_root, 5)},
        {"current folder before executable", Below(cwd_root, 1), Below(exe_root, 1), cwd_root},
        {"no executable folder, no marker", plain, "", plain},
        {"nothing known", "", "", ""},
        {"only the executable folder known", "", Below(exe_root, 2), exe_root},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FindAppResourceRootFrom(c.current, c.exe), c.expected);
    }
}

TEST_F(PathsTest, ResourceRootFromCurrentFolderOnlyInDevelopmentBuild) {
    Touch(tmp_ / "web" / "index.html");
    fs::current_path(Below(tmp_, 4));
#ifdef QUILLVAR_DEV_BUILD
    EXPECT_EQ(FindAppResourceRoot(), tmp_);
#else
    // Where the executable's own search ends depends on the build location, so only the exclusion
    // of tmp_ can be asserted.
    EXPECT_NE(FindAppResourceRoot(), tmp_);
#endif
    // One level deeper puts the marker out of reach, so this holds in both kinds of build.
    fs::current_path(Below(tmp_, 5));
    EXPECT_NE(FindAppResourceRoot(), tmp_);
}

TEST(PathPartsTest, SplitPathParts) {
    // The stem ends at the last dot, so "take.01.wav" gives "take.01". A leading dot does not
    // start an extension, "." and ".." stay whole, and a colon is an ordinary character. A
    // trailing separator leaves the file name empty.
    const struct {
        const char* path;
        const char* stem;
        const char* file_name;
        const char* parent;
    } cases[] = {
        {"/a/b/take.01.wav", "take.01", "take.01.wav", "/a/b"},
        {"/a/b/.profile", ".profile", ".profile", "/a/b"},
        {"name.", "name", "name.", ""},
        {"..", "..", "..", ""},
        {".", ".", ".", ""},
        {"/a/..", "..", "..", "/a"},
        {"clip 12:30.wav", "clip 12:30", "clip 12:30.wav", ""},
        {"/take.wav", "take", "take.wav", "/"},
        {"/a/b/", "", "", "/a/b"},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The binding goes by position, so the order of the four returned members matters here.
        const auto [stem, file_name, parent, full] = SplitPathParts(c.path);
        EXPECT_EQ(stem, c.stem);
        EXPECT_EQ(file_name, c.file_name);
        EXPECT_EQ(parent, c.parent);
        EXPECT_EQ(full, c.path);
    }
}

}  // namespace
