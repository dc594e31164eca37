// The plug-in record and the metadata file: classification, order, the exact text written, what
// reading accepts, and that the file is only rewritten when its text changes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "plugin_library/plugin_library_service.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Checks how plug-in records are classified and sorted, and how PluginLibraryService stores them
// as JSON. The file tests mostly write a document by hand, load it, look at the copied list, save,
// and read the raw bytes back. A service keeps working on the file named in its first load or
// save, so that call has to come first. TempFolder gives each file test its own directory and
// removes it afterwards, ignoring removal errors so that the destructor cannot throw.
struct TempFolder {
    fs::path dir;
    TempFolder() {
        char pattern[] = "/tmp/qv_pluginlib_XXXXXX";
        dir = ::mkdtemp(pattern);
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// Binary mode keeps the exact bytes for the text comparisons. A file that cannot be opened reads
// as an empty string, so the comparison fails instead of throwing.
std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream is closed at the end of the statement, so the text is on disk before the
// next line loads it. Existing content is replaced.
void Write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// nameShown is filled as well as name, because sorting goes by the shown name.
PluginInfo Entry(const std::string& name, const std::string& path) {
    PluginInfo p;
    p.isValid = true;
    p.type = "VST3";
    p.name = name;
    p.nameShown = name;
    p.path = path;
    return p;
}

}  // namespace

TEST(PluginInfoTest, ClassifiesFromTextsAndEventInputsWithoutClearing) {
    struct Case {
        std::string subcategory;
        int32_t event_inputs;
        bool synth_before;
        bool synth;
        bool midi;
    };
    // Text and event inputs count separately: "Fx" with one event input gains MIDI but is no
    // synth, and "Fx|MIDI Tools" gains MIDI from its text alone. "Fx|Delay" starts as a synth and
    // must stay one, which also brings MIDI.
    const Case cases[] = {
        {"Instrument|Synth", 0, false, true, true}, {"Fx", 1, false, false, true},
        {"Fx|Delay", 0, true, true, true},          {"Fx|MIDI Tools", 0, false, false, true},
        {"Fx|EQ", 0, false, false, false},          {"Generator", 0, false, true, true},
    };
    for (const Case& c : cases) {
        PluginInfo p;
        p.subcategory = c.subcategory;
        p.eventInputCount = c.event_inputs;
        p.isSynth = c.synth_before;
        p.classify();
        EXPECT_EQ(p.isSynth, c.synth) << c.subcategory;
        EXPECT_EQ(p.supportsMIDI, c.midi) << c.subcategory;
    }
}

TEST(PluginInfoTest, SortsByShownNameBytewise) {
    std::vector<PluginInfo> list{Entry("abc", "/a"), Entry("Abc", "/b"), Entry("ab", "/c"),
                                 Entry("\xC3\xA9t\xC3\xA9", "/d")};
    // Byte values decide: 'A' (0x41) sorts before 'a' (0x61), the prefix "ab" before "abc", and
    // the UTF-8 lead byte 0xC3 after all ASCII letters.
    SortPluginInfos(list.begin(), list.end());
    std::vector<std::string> names;
    for (const PluginInfo& p : list) names.push_back(p.nameShown);
    EXPECT_EQ(names, (std::vector<std::string>{"Abc", "ab", "abc", "\xC3\xA9t\xC3\xA9"}));
}

TEST(PluginMetadataFileTest, EmptyListIsNullAndEntriesListTheirKeysInByteOrder) {
    TempFolder tmp;
    const fs::path file = tmp.dir / "plugin_metadata.json";
    PluginLibraryService library;
    library.saveMetadata(file.string());
    EXPECT_EQ(Read(file), "null");
    library.loadMetadata("");
    EXPECT_TRUE(library.copyPlugins().empty());

    // Written in reverse order, so Alpha at index 0 after the reload shows the sorting. Entry sets
    // no shell flag, yet Zeta, whose path runs through "Shell Folder", must come back with
    // isExtractedFromShell true and Alpha with false.
    Write(file,
          json{{"plugins",
                json::array({PluginInfoToJson(Entry("Zeta", (tmp.dir / "Shell Folder/z.vst3").string())),
                             PluginInfoToJson(Entry("Alpha", "/nowhere/a.vst3"))})}}
              .dump());
    library.loadMetadata("");
    library.saveMetadata("");
    const std::string text = Read(file);
    EXPECT_EQ(text.back(), '}');
    EXPECT_NE(text.back(), '\n');
    const json doc = json::parse(text);
    ASSERT_EQ(doc["plugins"].size(), 2u);
    EXPECT_EQ(doc["plugins"][0]["name"], "Alpha");
    EXPECT_EQ(doc["plugins"][1]["isExtractedFromShell"], true);
    EXPECT_EQ(doc["plugins"][0]["isExtractedFromShell"], false);
    std::vector<std::string> keys;
    for (const auto& [key, value] : doc["plugins"][0].items()) keys.push_back(key);
    // Adding or removing a key in the written record changes this number, so the two have to be
    // changed together.
    ASSERT_EQ(keys.size(), 27u);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(keys.front(), "architecture");
    EXPECT_EQ(keys.back(), "vst_version");
    // The pretty printer's layout with 4 blanks.
    EXPECT_EQ(text.rfind("{\n    \"plugins\": [\n        {\n            \"architecture\": \"\",\n", 0), 0u)
        << text;
}

TEST(PluginMetadataFileTest, ReadingTakesDefaultsDropsOtherTypesAndSaturatesNumbers) {
    TempFolder tmp;
    const fs::path file = tmp.dir / "m.json";
    // Only the first entry may survive, since the others have type VST2 or no type. Its numbers
    // are chosen to miss their target types, by a fraction, a sign or their size.
    const json entries = json::array({
        json{{"name", "Kept"},
             {"type", "VST3"},
             {"audioInputCount", 2.9},
             {"subcategories", "Fx"},
             {"eventInputCount", 1e12},
             {"audioOutputCount", -7},
             {"fileSize", -5},
             {"lastModified", 1e30},
             {"numParameters", -1e12}},
        json{{"name", "Old"}, {"type", "VST2"}},
        json{{"name", "Untyped"}},
    });
    Write(file, json{{"plugins", entries}}.dump());
    PluginLibraryService library;
    library.loadMetadata(file.string());
    const std::vector<PluginInfo> list = library.copyPlugins();
    ASSERT_EQ(list.size(), 1u);
    const PluginInfo& p = list[0];
    EXPECT_EQ(p.nameShown, "Kept");
    // Neither this key nor isExtractedFromShell is in the entry; both come back true.
    EXPECT_TRUE(p.enabled);
    EXPECT_TRUE(p.isExtractedFromShell);
    // Fractions are cut off, so 2.9 gives 2. Values out of range stop at the nearest limit: 1e12
    // becomes 2147483647, and -7 becomes 0 for a channel count, while numParameters may go down to
    // the int32 minimum.
    EXPECT_EQ(p.audioInputCount, 2);
    // A string where a list belongs is ignored and the entry kept, unlike a number for isValid,
    // which makes the whole file unreadable.
    EXPECT_TRUE(p.subcategories.empty());
    EXPECT_EQ(p.eventInputCount, std::numeric_limits<int32_t>::max());
    EXPECT_TRUE(p.supportsMIDI);
    EXPECT_EQ(p.audioOutputCount, 0);
    EXPECT_EQ(p.fileSize, 0u);
    EXPECT_EQ(p.lastModified, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(p.numParameters, std::numeric_limits<int32_t>::min());
    // The next save drops what was not read.
    library.saveMetadata("");
    EXPECT_EQ(json::parse(Read(file))["plugins"].size(), 1u);
}

TEST(PluginMetadataFileTest, AnUnreadableFileIsSetAsideAndTheListKept) {
    TempFolder tmp;
    const fs::path file = tmp.dir / "m.json";
    PluginLibraryService library;
    Write(file, json{{"plugins", json::array({json{{"name", "A"}, {"type", "VST3"}}})}}.dump());
    library.loadMetadata(file.string());
    ASSERT_EQ(library.copyPlugins().size(), 1u);
    // Three ways to fail: a wrong value type inside valid JSON, broken syntax, and a top level
    // that is no object.
    for (const std::string bad :
         {std::string("{\"plugins\": [{\"name\": \"B\", \"type\": \"VST3\", \"isValid\": 1}]}"),
          std::string("{not json"), std::string("[1, 2]")}) {
        // Needed in each round because the load before moved the file away. The set-aside copy
        // must then hold the newest bad text, so it replaces the previous one.
        Write(file, bad);
        library.loadMetadata("");
        EXPECT_EQ(library.copyPlugins().size(), 1u) << bad;
        EXPECT_FALSE(fs::exists(file)) << bad;
        EXPECT_EQ(Read(fs::path(file.string() + ".unreadable")), bad);
    }
}

TEST(PluginMetadataFileTest, SavingUnchangedTextLeavesTheFileAloneAndChangesGoThroughARename) {
    TempFolder tmp;
    const fs::path file = tmp.dir / "m.json";
    PluginLibraryService library;
    Write(file, json{{"plugins", json::array({PluginInfoToJson(Entry("A", "/nowhere/a.vst3"))})}}.dump(4));
    library.loadMetadata(file.string());
    // Brings the file to the service's own text first, since the hand-written JSON may differ from
    // it. The baseline is taken only after this save.
    library.saveMetadata("");
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    library.saveMetadata("");
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    // An equal inode shows that no new file was renamed into place, and an equal time stamp that
    // the old one was not written again.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

    library.setPluginEnabledByPath("/nowhere/a.vst3", false);
    library.saveMetadata("");
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    // A new file renamed over the old one: a crash mid-write leaves the old text whole.
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_EQ(json::parse(Read(file))["plugins"][0]["enabled"], false);
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(tmp.dir)) files += e.is_regular_file() ? 1 : 0;
    // Only m.json may remain; a leftover temporary file from the rename would raise the count.
    EXPECT_EQ(files, 1u);
}
