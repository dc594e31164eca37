// The page resource server's file rules. Runs on the user-interface thread for each page request.
#include "web_bridge/page_resources.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

#include "foundation/paths.h"
#include "foundation/regular_file.h"

namespace fs = std::filesystem;

namespace {

struct ContentTypeRow {
    std::string_view extension;
    std::string_view content_type;
};
// PageContentTypeFor compares a lowercased extension exactly, so a new row needs a lower-case
// extension with its dot. Keep the array size equal to the row count: too small does not compile,
// and too large leaves an empty row that would match a file without an extension and give it an
// empty type.
constexpr std::array<ContentTypeRow, 15> kContentTypes{{
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".ico", "image/x-icon"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".ttf", "font/ttf"},
    {".wasm", "application/wasm"},
}};

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (LowerAscii(text[i]) != LowerAscii(prefix[i])) return false;
    }
    return true;
}

// Why the relative path may not be mapped onto the page folder, or empty when it may.
std::string RefusalFor(std::string_view rel) {
    // Tested first because joining an absolute path to the root with fs::path's "/" would replace
    // the root. The caller strips one leading slash, so "//x" arrives as "/x" and is refused.
    if (!rel.empty() && (rel.front() == '/' || rel.front() == '\\')) return "absolutePath";
    for (std::size_t i = 0; i < rel.size(); ++i) {
        auto c = static_cast<unsigned char>(rel[i]);
        if (c < 0x20 || c == 0x7f) return "controlCharacter";
        if (c == '\\') return "backslash";
        // The test needs all three characters, in either case: "a%2Fb" is refused, while "100%"
        // passes.
        if (c == '%') {
            std::string_view rest = rel.substr(i);
            // Nothing decodes these, but a name that only a decoder could make harmful has no
            // business in the page folder.
            for (std::string_view enc : {"%2e", "%2f", "%5c", "%00"}) {
                if (StartsWithIgnoreCase(rest, enc)) return "encodedSeparator";
            }
        }
    }
    std::size_t start = 0;
    bool first = true;
    // The bound is inclusive so that an empty last segment is visited too; start then becomes size
    // + 1 and ends the loop. Only a whole segment counts as a parent: "a/../b" is refused, "a..b"
    // is not.
    while (start <= rel.size()) {
        std::size_t end = rel.find('/', start);
        if (end == std::string_view::npos) end = rel.size();
        std::string_view segment = rel.substr(start, end - start);
        if (segment == "..") return "parentSegment";
        // A drive or other root name ("C:", "//server") in front.
        if (first && segment.find(':') != std::string_view::npos) return "rootName";
        first = false;
        start = end + 1;
    }
    return {};
}

// Compares whole path components, so "/srv/page2" is not inside "/srv/page" although the text
// begins alike. It resolves no links itself; both paths must already be canonical.
bool IsInside(const fs::path& file, const fs::path& folder) {
    auto f = file.begin();
    for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
        if (d->empty() && std::next(d) == folder.end()) break;  // a trailing separator
        if (f == file.end() || *f != *d) return false;
    }
    return true;
}

// Size and modification time name a version of a file well enough for a page that is edited and
// rebuilt in place, and cost a stat instead of a read. Empty for anything but a regular file.
std::string EntityTagOf(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec) return {};
    const auto written = fs::last_write_time(file, ec);
    if (ec) return {};
    char tag[64];
    // The quotes are part of the tag, as HTTP writes it. A file of 4096 bytes gives a tag that
    // starts with "1000-, followed by the time in hex ticks. Two 64-bit values take at most 36
    // bytes with quotes, dash and terminator, so the buffer cannot truncate them.
    std::snprintf(tag, sizeof tag, "\"%llx-%llx\"", static_cast<unsigned long long>(size),
                  static_cast<unsigned long long>(written.time_since_epoch().count()));
    return tag;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string_view WithoutWeakPrefix(std::string_view tag) {
    return tag.substr(0, 2) == "W/" ? tag.substr(2) : tag;
}

// The error_code overload makes a missing or unreadable folder answer false instead of throwing.
bool HasIndex(const fs::path& folder) {
    std::error_code ec;
    return fs::is_regular_file(folder / "index.html", ec);
}

// Works in one pass over the input, so the ampersands it writes are not escaped again. Single
// quotes pass through: the result suits element text or a double-quoted attribute.
std::string EscapeHtml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

// The empty check matters: an empty folder joined with "index.html" would be looked up in the
// working directory.
bool PageFolderHasPage(const fs::path& page_folder) { return !page_folder.empty() && HasIndex(page_folder); }

std::string MissingPageNotice(const fs::path& page_folder) {
    return "the page is not built: " + (page_folder / "index.html").string() +
           " is missing; build it with scripts/web.sh in the source tree, then reload";
}

std::string MissingPageDocument(const fs::path& page_folder) {
    const std::string index = EscapeHtml((page_folder / "index.html").string());
    return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Quillvar: page not "
           "built</title></head>\n<body style=\"font-family:sans-serif;max-width:40em;margin:3em auto\">\n"
           "<h1>The page is not built</h1>\n<p>Quillvar runs, but it cannot find its page: <code>" +
           index +
           "</code> is missing.</p>\n<p>Build the page in the source tree with</p>\n"
           "<pre>scripts/web.sh</pre>\n<p>then reload this window.</p>\n</body></html>\n";
}

// Only the last extension counts, so "app.min.JS" is served as ".js". The returned view points at
// a string literal and outlives the call.
std::string_view PageContentTypeFor(const fs::path& file) {
    std::string ext = file.extension().string();
    for (char& c : ext) c = LowerAscii(c);
    for (const auto& row : kContentTypes) {
        if (ext == row.extension) return row.content_type;
    }
    return "application/octet-stream";
}

// Walks the comma-separated list and compares weakly, so W/"1f-2a" matches "1f-2a". An empty etag
// matches nothing, not even "*", because there is no known file version to confirm.
bool IfNoneMatchNames(std::string_view if_none_match, std::string_view etag) {
    if (etag.empty()) return false;
    const std::string_view want = WithoutWeakPrefix(etag);
    while (!if_none_match.empty()) {
        const std::size_t comma = if_none_match.find(',');
        const std::string_view item = Trim(if_none_match.substr(0, comma));
        if (item == "*" || WithoutWeakPrefix(item) == want) return true;
        if (comma == std::string_view::npos) break;
        if_none_match.remove_prefix(comma + 1);
    }
    return false;
}

bool IsContentNamedAsset(std::string_view relative_path) {
    constexpr std::string_view kFolder = "assets/";
    constexpr std::size_t kHashLength = 8;
    if (relative_path.substr(0, kFolder.size()) != kFolder) return false;
    const std::string_view name = relative_path.substr(kFolder.size());
    const std::size_t dot = name.rfind('.');
    // The dot must sit at 10 or later: one character of name, a dash and eight of hash. This also
    // keeps the subtractions below from wrapping. In "index-BX3k9_aQ.js" the dot is at 14, the
    // hash starts at 6 and the dash is at 5.
    if (name.find('/') != std::string_view::npos || dot == std::string_view::npos || dot < kHashLength + 2) {
        return false;
    }
    const std::string_view hash = name.substr(dot - kHashLength, kHashLength);
    const auto hash_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    };
    return name[dot - kHashLength - 1] == '-' && std::all_of(hash.begin(), hash.end(), hash_char);
}

// Cleans the target, refuses by its text, then resolves it on disk and checks where it really
// lies. An early return hands back the not-found body set at the top, unless a branch replaced it.
PageResource ServeSpaResource(const fs::path& page_folder, std::string_view target,
                              std::string_view if_none_match) {
    PageResource answer;
    // The not-found body is one zero byte, as every answer the page has ever been given.
    answer.body.assign(1, '\0');
    std::string_view rel = target;
    if (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    rel = rel.substr(0, rel.find('?'));
    rel = rel.substr(0, rel.find('#'));
    std::string relative(rel);
    // "/" becomes "index.html" and "/docs/?v=1" becomes "docs/index.html"; the query is cut first
    // so that the trailing slash is seen.
    if (relative.empty() || relative.back() == '/') relative += "index.html";

    answer.refusal = RefusalFor(relative);
    if (!answer.refusal.empty()) return answer;
    // Must precede the empty-folder return below, so that an unset folder also gets the
    // explanatory document.
    if (relative == "index.html" && !PageFolderHasPage(page_folder)) {
        // A performer who opens the program before the page was built would otherwise see one
        // undecodable byte and nothing that says what to do.
        answer.content_type = "text/html; charset=utf-8";
        answer.body = MissingPageDocument(page_folder);
        return answer;
    }
    if (page_folder.empty()) return answer;

    std::error_code ec;
    // The root is resolved as well, since a link in its own path would otherwise make every
    // resolved file look outside it.
    fs::path root = fs::canonical(page_folder, ec);
    if (ec) return answer;
    fs::path file = root / fs::path(relative);
    fs::path real = fs::canonical(file, ec);
    if (ec) return answer;  // missing, or a dangling link
    // Catches a link within the folder that leads out of it, which the text rules cannot see.
    if (!IsInside(real, root)) {
        answer.refusal = "outsidePageFolder";
        return answer;
    }
    // Taken before the read: if the file changes in between, the new body carries the old tag and
    // the next request fetches it again. The reverse order could pin an old body to a new tag.
    std::string etag = EntityTagOf(real);
    // Chosen by the name as requested, so that a link keeps the type of the name the page uses.
    std::string content_type(PageContentTypeFor(file));
    answer.immutable = IsContentNamedAsset(relative);
    if (!if_none_match.empty() && IfNoneMatchNames(if_none_match, etag)) {
        answer.status = 304;
        answer.content_type = std::move(content_type);
        // Drops the placeholder zero byte, as a 304 carries no body.
        answer.body.clear();
        answer.etag = std::move(etag);
        return answer;
    }
    std::string body;
    // Reads into a separate string, so a failed read leaves the not-found body untouched.
    if (!ReadRegularFile(real, body)) return answer;

    answer.status = 200;
    answer.content_type = std::move(content_type);
    answer.body = std::move(body);
    answer.etag = std::move(etag);
    return answer;
}

// Tries the built folder, then "web" itself, then the mock. With no index anywhere it still
// returns "web/dist", so a missing-page message can name the expected place.
fs::path FindSpaDistDirectoryUnder(const fs::path& resource_root) {
    if (resource_root.empty()) return {};
    const fs::path web = resource_root / "web";
    std::error_code ec;
    if (HasIndex(web / "dist")) return CanonicalPathIfExists(web / "dist");
    // A package.json marks "web" as a source tree, whose index.html is not taken for a built page.
    if (HasIndex(web) && !fs::exists(web / "package.json", ec)) return CanonicalPathIfExists(web);
    const fs::path mock = resource_root / "ViraverAvud-mock" / "dist";
    if (HasIndex(mock)) return CanonicalPathIfExists(mock);
    return (web / "dist").lexically_normal();
}

fs::path FindSpaDistDirectory() { return FindSpaDistDirectoryUnder(FindAppResourceRoot()); }
