// The file browser's folder listing. User-interface thread.
#include "web_bridge/file_browser_entries.h"

#include <algorithm>
#include <cstdint>
#include <system_error>

namespace fs = std::filesystem;
using nlohmann::json;

// Turns one folder into a sorted list of JSON entries: the listing opens the folder, builds an
// object per entry until the cap or the end, then sorts them with the comparator, which reads back
// the "isDir" and "name" members the builder wrote.
json BuildFileBrowserEntryJson(const fs::directory_entry& entry) {
    const fs::path& path = entry.path();
    std::error_code ec;
    // An entry whose type cannot be read counts as a file, so a broken link is still listed.
    const bool is_dir = entry.is_directory(ec) && !ec;
    json out{{"name", path.filename().string()},
             {"path", path.string()},
             {"isDir", is_dir},
             {"kind", is_dir ? "directory" : "file"}};
    if (!is_dir) {
        std::error_code size_ec;
        const std::uintmax_t size = entry.file_size(size_ec);
        // A failed size query only omits the member; the entry stays.
        if (!size_ec) out["sizeBytes"] = static_cast<uint64_t>(size);
        // The last suffix with its dot: "a.tar.gz" gives ".gz", while ".profile" gives an empty
        // string.
        out["extension"] = path.filename().extension().string();
    }
    return out;
}

bool CompareBrowserEntries(const json& a, const json& b) {
    const auto flag = [](const json& e) {
        const auto it = e.find("isDir");
        return it != e.end() && it->is_boolean() && it->get<bool>();
    };
    const auto name = [](const json& e) {
        const auto it = e.find("name");
        return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const bool a_dir = flag(a);
    const bool b_dir = flag(b);
    if (a_dir != b_dir) return a_dir;
    const std::string an = name(a);
    const std::string bn = name(b);
    // Unsigned comparison puts a name starting with byte 0xC3 after "z" (0x7A), even where char is
    // signed.
    return std::lexicographical_compare(an.begin(), an.end(), bn.begin(), bn.end(), [](char x, char y) {
        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
}

std::vector<json> ListDirectoryForBrowser(const std::string& folder) {
    std::vector<json> entries;
    entries.reserve(128);
    std::error_code ec;
    fs::directory_iterator it(fs::path(folder), ec);
    if (ec) return entries;
    for (const fs::directory_iterator end; it != end && entries.size() < kBrowserListingCap;) {
        entries.push_back(BuildFileBrowserEntryJson(*it));
        it.increment(ec);
        // A failed increment leaves the iterator at the end, so without this throw a partial
        // listing would pass as complete.
        if (ec) throw fs::filesystem_error("cannot read the folder", fs::path(folder), ec);
    }
    std::sort(entries.begin(), entries.end(), CompareBrowserEntries);
    return entries;
}
