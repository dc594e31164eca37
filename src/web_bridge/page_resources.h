// The page resource server's file rules: a request path becomes a file under the page folder, with
// a content type chosen by extension, or a 404 answer. No sockets here; the page host calls it.
// Runs on the user-interface thread (it reads the whole file synchronously).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

struct PageResource {
    // 200, 304 (the page's copy is current: no body) or 404.
    int status = 404;
    std::string content_type = "text/plain";
    std::string body;
    // The validator of a found file (its size and modification time), for the page's cache.
    std::string etag;
    // Set when the path was refused for trying to leave the page folder (logged by the caller).
    std::string refusal;
    // A found file whose name carries a hash of its content (see IsContentNamedAsset): it never
    // changes under that name, so the page's cache may keep it without asking again.
    bool immutable = false;
};

// The content type for a file name's extension, compared lower-cased; "application/octet-stream"
// for any other extension or none.
std::string_view PageContentTypeFor(const std::filesystem::path& file);

// Answers a request target such as "/app.js?v=3" from the page folder. The path is used as it
// stands (no percent-decoding); "" or a trailing "/" means "index.html". Paths that are absolute,
// carry a drive or root name, a ".." segment, a backslash, a control byte or a percent-encoded
// dot, slash or backslash are refused, and so is a file whose real location (after symbolic links)
// is outside the page folder. A missing file or a folder gives 404 with one zero byte as its body,
// except the page's own document ("/" or "/index.html") of a folder without one: its 404 is the
// HTML page of MissingPageDocument.
// `if_none_match` is the request's If-None-Match header: when it names the file's current validator
// the answer is 304 and the file is not read.
PageResource ServeSpaResource(const std::filesystem::path& page_folder, std::string_view target,
                              std::string_view if_none_match = {});

// Whether the page folder holds the page's document, "index.html".
bool PageFolderHasPage(const std::filesystem::path& page_folder);
// One line for standard output and the log: what is missing and the command that builds it.
std::string MissingPageNotice(const std::filesystem::path& page_folder);
// The HTML page answered in the page's place while it is missing, saying the same.
std::string MissingPageDocument(const std::filesystem::path& page_folder);

// Whether a path relative to the page folder names a file the page's build named after its content:
// "assets/<name>-<hash>.<ext>", the hash eight letters, digits, '-' or '_'.
bool IsContentNamedAsset(std::string_view relative_path);

// Whether an If-None-Match header value (a list of entity tags, or "*") names `etag`, compared weakly.
bool IfNoneMatchNames(std::string_view if_none_match, std::string_view etag);

// The page folder below the resource root: the first of "web/dist", "web" (an installed page: no
// "package.json" beside it) and "ViraverAvud-mock/dist" that holds "index.html"; else
// "web/dist", so that a missing page still answers 404.
std::filesystem::path FindSpaDistDirectoryUnder(const std::filesystem::path& resource_root);
// The same under FindAppResourceRoot().
std::filesystem::path FindSpaDistDirectory();
