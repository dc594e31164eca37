// The plug-in record, its classification, sort and metadata form. Any thread.
#include "plugin_library/plugin_info.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

using nlohmann::json;

namespace {

// The cast to unsigned char matters: where char is signed, a byte above 127 would reach
// std::tolower as a negative number, which is undefined behaviour.
std::string LowerAscii(const std::string& text) {
    std::string out = text;
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A plain substring test, so "synth" is also found inside "synthesizer". Only the text has been
// lowered by the caller; `word` must already be in lower case.
bool ContainsWord(const std::string& lower_text, const char* word) {
    const size_t n = std::strlen(word);
    return n > 0 && n <= lower_text.size() && lower_text.find(word) != std::string::npos;
}

// A JSON number or boolean as a value of T, truncated toward zero and held inside T's range: a
// hand-edited or damaged file must not turn a huge count into a negative one.
template <typename T>
T SaturatedNumber(const json& v) {
    // A boolean reads as 1 or 0; text, null, arrays and objects throw below instead of becoming a
    // number.
    if (v.is_boolean()) return v.get<bool>() ? T{1} : T{0};
    if (!v.is_number())
        throw json::type_error::create(302, "type must be number, but is " + std::string(v.type_name()), &v);
    constexpr T lo = std::numeric_limits<T>::min();
    constexpr T hi = std::numeric_limits<T>::max();
    // Tested before the signed case because is_number_integer is also true for unsigned values,
    // and reading a huge one as int64_t would turn it negative. For an int32_t, 3000000000 comes
    // back as 2147483647.
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        return u > static_cast<uint64_t>(hi) ? hi : static_cast<T>(u);
    }
    if (v.is_number_integer()) {
        const int64_t i = v.get<int64_t>();
        // With an unsigned T a negative number becomes 0: -5 read as uint64_t gives 0.
        if (i < 0 && (std::is_unsigned_v<T> || i < static_cast<int64_t>(lo))) return lo;
        // Compared as uint64_t, since the maximum of a uint64_t field would become -1 if cast to
        // int64_t.
        if (i > 0 && static_cast<uint64_t>(i) > static_cast<uint64_t>(hi)) return hi;
        return static_cast<T>(i);
    }
    const double d = std::trunc(v.get<double>());
    // NaN fails both range tests below, and casting it to an integer is undefined, so it has to
    // leave here.
    if (std::isnan(d)) return T{0};
    if (d <= static_cast<double>(lo)) return lo;
    // The comparison includes equality because a 64-bit maximum rounds up when made a double: 2^64
    // - 1 becomes 2^64, which no longer fits T. Values that reach the last cast are strictly
    // inside the range.
    if (d >= static_cast<double>(hi)) return hi;
    return static_cast<T>(d);
}

// A missing key leaves `out` as it was, so the record's default stands; a key holding null or text
// throws from SaturatedNumber.
template <typename T>
void ReadNumber(const json& o, const char* key, T& out) {
    auto it = o.find(key);
    if (it != o.end()) out = SaturatedNumber<T>(*it);
}

// Stricter than ReadNumber: a 0 or 1 in place of a boolean throws.
void ReadBool(const json& o, const char* key, bool& out) {
    auto it = o.find(key);
    if (it != o.end()) out = it->get<bool>();
}

void ReadText(const json& o, const char* key, std::string& out) {
    auto it = o.find(key);
    if (it != o.end()) out = it->get<std::string>();
}

}  // namespace

// Flags are only ever raised here, so a true that was set earlier survives. The spaces between
// fields keep the end of one and the start of the next from forming a word together. The path
// takes part, so a folder name can decide the result.
void PluginInfo::classify() {
    std::string text = category + " " + subcategory + " " + name + " " + nameShown + " " + path;
    for (const std::string& s : subcategories) text += " " + s;
    const std::string lower = LowerAscii(text);
    if (!isSynth) {
        isSynth = ContainsWord(lower, "instrument") || ContainsWord(lower, "synth") ||
                  ContainsWord(lower, "generator");
    }
    // Depends on isSynth being settled first: a category of "Instrument" sets both flags even with
    // no event inputs.
    if (!supportsMIDI) supportsMIDI = isSynth || eventInputCount > 0 || ContainsWord(lower, "midi");
}

// Upper case sorts before lower case ("Z" before "a"). Entries with equal shown names may end up
// in either order, as std::sort is not stable.
void SortPluginInfos(std::vector<PluginInfo>::iterator first, std::vector<PluginInfo>::iterator last) {
    // std::string compares through char_traits<char>, which orders as unsigned bytes.
    std::sort(first, last,
              [](const PluginInfo& a, const PluginInfo& b) { return a.nameShown < b.nameShown; });
}

// The keys must stay the same as those PluginInfoFromJson reads; a renamed or added field needs
// the change in both, or it silently falls back to its default on reading.
json PluginInfoToJson(const PluginInfo& p) {
    json o = json::object();
    o["architecture"] = p.architecture;
    o["audioInputCount"] = p.audioInputCount;
    o["audioOutputCount"] = p.audioOutputCount;
    o["category"] = p.category;
    o["classFlags"] = p.classFlags;
    o["enabled"] = p.enabled;
    o["eventInputCount"] = p.eventInputCount;
    o["eventOutputCount"] = p.eventOutputCount;
    o["fileSize"] = p.fileSize;
    o["hasSideChain"] = p.hasSideChain;
    o["id"] = p.id;
    o["isBundle"] = p.isBundle;
    o["isExtractedFromShell"] = p.isExtractedFromShell;
    o["isSynth"] = p.isSynth;
    o["isValid"] = p.isValid;
    o["lastModified"] = p.lastModified;
    o["name"] = p.name;
    o["nameShown"] = p.nameShown;
    o["numParameters"] = p.numParameters;
    o["numPrograms"] = p.numPrograms;
    o["path"] = p.path;
    o["subcategories"] = p.subcategories;
    o["subcategory"] = p.subcategory;
    o["supportsMIDI"] = p.supportsMIDI;
    o["type"] = p.type;
    o["vendor"] = p.vendor;
    o["vst_version"] = p.vst_version;
    return o;
}

// Throws when the entry is not an object or a field has the wrong type; absent fields keep their
// defaults.
PluginInfo PluginInfoFromJson(const json& o) {
    if (!o.is_object()) throw json::type_error::create(306, "plug-in entry is not an object", &o);
    PluginInfo p;
    ReadText(o, "architecture", p.architecture);
    ReadNumber(o, "audioInputCount", p.audioInputCount);
    ReadNumber(o, "audioOutputCount", p.audioOutputCount);
    ReadText(o, "category", p.category);
    ReadText(o, "classFlags", p.classFlags);
    ReadBool(o, "enabled", p.enabled);
    ReadNumber(o, "eventInputCount", p.eventInputCount);
    ReadNumber(o, "eventOutputCount", p.eventOutputCount);
    ReadNumber(o, "fileSize", p.fileSize);
    ReadBool(o, "hasSideChain", p.hasSideChain);
    ReadNumber(o, "id", p.id);
    ReadBool(o, "isBundle", p.isBundle);
    ReadBool(o, "isExtractedFromShell", p.isExtractedFromShell);
    ReadBool(o, "isSynth", p.isSynth);
    ReadBool(o, "isValid", p.isValid);
    ReadNumber(o, "lastModified", p.lastModified);
    ReadText(o, "name", p.name);
    // Set before nameShown is read, so an entry without that key shows its plain name.
    p.nameShown = p.name;
    ReadText(o, "nameShown", p.nameShown);
    ReadNumber(o, "numParameters", p.numParameters);
    ReadNumber(o, "numPrograms", p.numPrograms);
    ReadText(o, "path", p.path);
    // Anything but an array is passed over, while an array holding a non-string element throws.
    if (auto it = o.find("subcategories"); it != o.end() && it->is_array()) {
        p.subcategories = it->get<std::vector<std::string>>();
    }
    ReadText(o, "subcategory", p.subcategory);
    ReadBool(o, "supportsMIDI", p.supportsMIDI);
    ReadText(o, "type", p.type);
    ReadText(o, "vendor", p.vendor);
    ReadText(o, "vst_version", p.vst_version);
    // The counts are buses; a negative count in the file means nothing more than none.
    for (int32_t* count : {&p.audioInputCount, &p.audioOutputCount, &p.eventInputCount, &p.eventOutputCount})
        *count = std::max(*count, 0);
    // Runs last because it needs the text fields and the clamped event input count. A stored false
    // for isSynth or supportsMIDI can therefore come back true.
    p.classify();
    return p;
}

json PluginScanFailureToJson(const PluginScanFailure& failure) {
    return json{{"fileSize", failure.fileSize},
                {"lastModified", failure.lastModified},
                {"path", failure.path},
                {"reason", failure.reason}};
}

// Reports a bad entry by returning false where PluginInfoFromJson throws. Only a non-empty path is
// required; a reason, size or time of the wrong type is ignored. `out` is reset first, so a
// rejected entry leaves it at its defaults.
bool PluginScanFailureFromJson(const json& entry, PluginScanFailure& out) {
    out = PluginScanFailure{};
    if (!entry.is_object()) return false;
    auto it = entry.find("path");
    // The type test must precede get_ref, which throws on a non-string.
    if (it == entry.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return false;
    out.path = it->get<std::string>();
    if (auto r = entry.find("reason"); r != entry.end() && r->is_string()) out.reason = r->get<std::string>();
    // A negative or fractional size is not an unsigned number and leaves the default.
    if (auto n = entry.find("fileSize"); n != entry.end() && n->is_number_unsigned())
        out.fileSize = n->get<uint64_t>();
    if (auto n = entry.find("lastModified"); n != entry.end() && n->is_number_unsigned())
        out.lastModified = n->get<uint64_t>();
    return true;
}

std::string PluginListToMetadataText(const std::vector<PluginInfo>& list,
                                     const std::vector<PluginScanFailure>& failures) {
    // With nothing to record the text is "null", not an object with an empty list.
    if (list.empty() && failures.empty()) return json(nullptr).dump(4);
    json plugins = json::array();
    for (const PluginInfo& p : list) plugins.push_back(PluginInfoToJson(p));
    json root{{"plugins", std::move(plugins)}};
    // The "failedPlugins" key exists only when there are failures, whereas "plugins" is written
    // even when its list is empty.
    if (!failures.empty()) {
        json failed = json::array();
        for (const PluginScanFailure& f : failures) failed.push_back(PluginScanFailureToJson(f));
        root["failedPlugins"] = std::move(failed);
    }
    return root.dump(4);
}

// Modification time in 100-nanosecond ticks since 1601: a file stamped exactly 1970-01-01 gives
// 116444736000000000. On failure it returns 0 and fills `error` if given; on success `error` is
// not touched.
uint64_t FileTimeOfPath(const std::string& path, std::string* error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (error != nullptr) *error = path + ": " + std::strerror(errno);
        return 0;
    }
    // Seconds between 1601-01-01 and 1970-01-01.
    constexpr int64_t kEpochDifference = 11644473600LL;
    const int64_t seconds = static_cast<int64_t>(st.st_mtim.tv_sec) + kEpochDifference;
    // A time before 1601 also gives 0, but without an error text.
    if (seconds < 0) return 0;
    const uint64_t ticks_per_second = 10000000ULL;
    // Dividing the limit avoids overflow in the test itself; more than 1844674407370 seconds would
    // overflow the multiplication below, so the result saturates.
    if (static_cast<uint64_t>(seconds) > std::numeric_limits<uint64_t>::max() / ticks_per_second)
        return std::numeric_limits<uint64_t>::max();
    // The nanoseconds are cut to whole ticks: 250 ns adds 2.
    return static_cast<uint64_t>(seconds) * ticks_per_second +
           static_cast<uint64_t>(st.st_mtim.tv_nsec) / 100;
}
