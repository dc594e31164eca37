/*
 * Checks how request targets become answers from a folder on disk, calling the functions directly
 * with no server or socket between. Each test that needs files builds its own temporary tree, in
 * which root() is the served folder and base() lies outside it. ServeSpaResource() does the main
 * work: it refuses or resolves a path, then returns status, type, validator and body together. The
 * smaller tests cover the rules around it: matching validators, spotting hashed names, choosing
 * types and finding the folder to serve.
 */
#include "web_bridge/page_resources.h"

#include <gtest/gtest.h>

#include "temp_page_folder.h"

namespace {

// One target and its expected answer. A refused path and a plain miss both expect 404; refusal is
// what separates them.
struct ServeCase {
    const char* target;
    int status;
    const char* content_type;  // checked for 200 answers
    const char* body;          // checked for 200 answers
    const char* refusal;       // "" when the path is not refused
};

TEST(ServeSpaResource, MapsPathsToFilesWithTypes) {
    TempPageFolder page;
    // Links are judged by where they lead: alias.js stays inside the folder and is served, while
    // escape.txt and the folder link "up" lead out of it and are refused.
    std::filesystem::create_symlink(page.base() / "secret.txt", page.root() / "escape.txt");
    std::filesystem::create_symlink(page.root() / "app.js", page.root() / "alias.js");
    std::filesystem::create_directory_symlink(page.base(), page.root() / "up");

    // File names are matched by case, so "/logo.png" misses where "/Logo.PNG" is found. "%20" is
    // decoded, but encoded dots and slashes are refused, so they cannot turn into "..". "/assets"
    // without its final slash is a miss, although "/assets/" gives the index.
    const ServeCase cases[] = {
        {"/", 200, "text/html; charset=utf-8", "<!doctype html><title>Quillvar</title>", ""},
        {"/?launch=abc", 200, "text/html; charset=utf-8", "<!doctype html><title>Quillvar</title>", ""},
        {"/assets/", 200, "text/html; charset=utf-8", "assets index", ""},
        {"/app.js?v=3#top", 200, "text/javascript; charset=utf-8", "console.log(1);", ""},
        {"/Logo.PNG", 200, "image/png", "\x89PNG", ""},
        {"/logo.png", 404, "", "", ""},
        {"/fonts/My%20Font.woff2", 200, "font/woff2", "font", ""},
        {"/LICENSE", 200, "application/octet-stream", "text", ""},
        {"/data.bin.xyz", 200, "application/octet-stream", "x", ""},
        {"/alias.js", 200, "text/javascript; charset=utf-8", "console.log(1);", ""},
        {"/assets", 404, "", "", ""},
        {"/missing.js", 404, "", "", ""},
        {"/../secret.txt", 404, "", "", "parentSegment"},
        {"/assets/../../secret.txt", 404, "", "", "parentSegment"},
        {"/..", 404, "", "", "parentSegment"},
        {"/%2e%2e/secret.txt", 404, "", "", "encodedSeparator"},
        {"/%2E%2E%2Fsecret.txt", 404, "", "", "encodedSeparator"},
        {"/..%5csecret.txt", 404, "", "", "encodedSeparator"},
        {"/..\\secret.txt", 404, "", "", "backslash"},
        {"/C:/Windows/win.ini", 404, "", "", "rootName"},
        {"//etc/passwd", 404, "", "", "absolutePath"},
        {"/app.js\x01", 404, "", "", "controlCharacter"},
        {"/escape.txt", 404, "", "", "outsidePageFolder"},
        {"/up/secret.txt", 404, "", "", "outsidePageFolder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        PageResource r = ServeSpaResource(page.root(), c.target);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.refusal, c.refusal);
        if (c.status == 200) {
            EXPECT_EQ(r.content_type, c.content_type);
            // Compares just the leading bytes, so a row can name the start of a file, as the PNG
            // one does.
            EXPECT_EQ(r.body.substr(0, std::string(c.body).size()), c.body);
        } else {
            // Refusals and misses have the same one-byte body, so the client cannot tell from it
            // which of them happened.
            EXPECT_EQ(r.body, std::string(1, '\0'));
        }
    }
}

// A folder whose page was never built answers the page's document with a page that names the missing
// file and the command that builds it; its other misses stay the plain not-found answer.
TEST(ServeSpaResource, ExplainsAMissingPageInThePagesPlace) {
    TempPageFolder page;
    std::filesystem::remove(page.root() / "index.html");
    // The notice has to name this full path, so it is worked out here from the same folder.
    const std::string missing = (page.root() / "index.html").string();
    for (const char* target : {"/", "/?launch=abc", "/index.html"}) {
        SCOPED_TRACE(target);
        const PageResource r = ServeSpaResource(page.root(), target);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
        EXPECT_NE(r.body.find(missing), std::string::npos) << r.body;
        EXPECT_NE(r.body.find("scripts/web.sh"), std::string::npos) << r.body;
    }
    // The rest of the folder works as before: existing files are served, other misses keep the
    // one-byte body, and a subfolder with its own index shows that one.
    EXPECT_EQ(ServeSpaResource(page.root(), "/app.js").status, 200);
    EXPECT_EQ(ServeSpaResource(page.root(), "/missing.js").body, std::string(1, '\0'));
    EXPECT_EQ(ServeSpaResource(page.root(), "/assets/").body, "assets index");
    // An empty folder path, meaning none was found, also leads to the notice.
    EXPECT_NE(ServeSpaResource({}, "/").body.find("scripts/web.sh"), std::string::npos);
    EXPECT_NE(MissingPageNotice(page.root()).find(missing), std::string::npos);
}

// A page reloaded on an unchanged folder is answered "not modified" without its files being read
// again; a rebuilt file gets a new validator and its new bytes, and a refused or missing path none.
TEST(ServeSpaResource, AnswersNotModifiedWhileTheFileIsUnchanged) {
    TempPageFolder page;
    const PageResource first = ServeSpaResource(page.root(), "/app.js");
    ASSERT_EQ(first.status, 200);
    ASSERT_FALSE(first.etag.empty());
    EXPECT_EQ(ServeSpaResource(page.root(), "/app.js").etag, first.etag);

    // The query differs from the first request and the validator still holds, because it belongs
    // to the file and not to the target.
    const PageResource again = ServeSpaResource(page.root(), "/app.js?v=3", first.etag);
    EXPECT_EQ(again.status, 304);
    EXPECT_TRUE(again.body.empty());
    EXPECT_EQ(again.etag, first.etag);
    EXPECT_EQ(again.content_type, "text/javascript; charset=utf-8");
    EXPECT_EQ(ServeSpaResource(page.root(), "/app.js", "\"other\"").status, 200);

    // The new text is 35 bytes long against 15 before, so the file changes in size as well as in
    // time.
    page.Write("app.js", "console.log('rebuilt, and longer');");
    const PageResource rebuilt = ServeSpaResource(page.root(), "/app.js", first.etag);
    EXPECT_EQ(rebuilt.status, 200);
    EXPECT_EQ(rebuilt.body, "console.log('rebuilt, and longer');");
    EXPECT_NE(rebuilt.etag, first.etag);

    for (const char* target : {"/missing.js", "/assets", "/../secret.txt"}) {
        SCOPED_TRACE(target);
        // "*" matches whatever file exists. With no file to match, the answer must stay 404 and
        // not become a 304 for something the client cannot have.
        const PageResource r = ServeSpaResource(page.root(), target, "*");
        EXPECT_EQ(r.status, 404);
        EXPECT_TRUE(r.etag.empty());
    }
}

TEST(IfNoneMatchNames, ListsWeakTagsAndTheWildcard) {
    // The header is tested against the tag "a-1" with its quotes. A W/ prefix, spaces and the
    // place in the list make no difference, but the bare text without quotes is not a tag.
    const struct {
        const char* header;
        bool names;
    } cases[] = {
        {"\"a-1\"", true},
        {"W/\"a-1\"", true},
        {"\"b\", \"a-1\"", true},
        {" \"b\" ,W/\"a-1\" ", true},
        {"*", true},
        {"\"a-2\"", false},
        {"a-1", false},
        {"", false},
        {",", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        EXPECT_EQ(IfNoneMatchNames(c.header, "\"a-1\""), c.names);
    }
    // An empty validator stands for no file, so even the wildcard does not match it.
    EXPECT_FALSE(IfNoneMatchNames("*", ""));
}

TEST(IsContentNamedAsset, OnlyTheBuildsHashedNamesUnderAssets) {
    // The name must lie directly under assets/ and consist of a non-empty stem, a hyphen, 8
    // characters from letters, digits, '_' and '-', and an extension. The 8 are counted back from
    // the extension, not from the last hyphen: "a-b_-c-dEf.js" splits into "a" and "b_-c-dEf".
    // "W4vi8uD" has just 7 and fails. A wrong match would matter, since such files are cached
    // without asking again.
    const std::pair<const char*, bool> cases[] = {
        {"assets/page-W4vi8uDj.js", true},
        {"assets/SettingsView-dh2qsIje.css", true},
        {"assets/a-b_-c-dEf.js", true},
        {"assets/page-W4vi8uD.js", false},
        {"assets/pageW4vi8uDjx.js", false},
        {"assets/page-W4vi8u.j.js", false},
        {"assets/-W4vi8uDj.js", false},
        {"assets/sub/page-W4vi8uDj.js", false},
        {"page-W4vi8uDj.js", false},
        {"index.html", false},
        {"assets/page-W4vi8uDj", false},
    };
    for (const auto& [path, named] : cases) EXPECT_EQ(IsContentNamedAsset(path), named) << path;
}

TEST(PageContentTypeFor, ExtensionTableIsCaseInsensitive) {
    // Capitals in the extension do not matter, and a name without one falls back to the general
    // binary type.
    const std::pair<const char*, const char*> cases[] = {{"a.HTM", "text/html; charset=utf-8"},
                                                         {"a.css", "text/css; charset=utf-8"},
                                                         {"a.json", "application/json; charset=utf-8"},
                                                         {"a.svg", "image/svg+xml"},
                                                         {"a.JPG", "image/jpeg"},
                                                         {"a.jpeg", "image/jpeg"},
                                                         {"a.gif", "image/gif"},
                                                         {"a.ico", "image/x-icon"},
                                                         {"a.woff", "font/woff"},
                                                         {"a.ttf", "font/ttf"},
                                                         {"a.wasm", "application/wasm"},
                                                         {"a", "application/octet-stream"}};
    for (const auto& [file, type] : cases) EXPECT_EQ(PageContentTypeFor(file), type) << file;
}

TEST(FindSpaDistDirectoryUnder, PrefersBuiltPageAndNeverServesASourceFolder) {
    TempPageFolder tree;  // tree.base() plays the resource root
    namespace fs = std::filesystem;
    const fs::path root = tree.base();
    fs::create_directories(root / "web");
    // The stream is a temporary that closes at the end of the statement, so the file is written
    // out before the lookup below.
    std::ofstream(root / "web" / "index.html") << "source page";
    std::ofstream(root / "web" / "package.json") << "{}";
    // package.json marks web/ as a source folder. The result is then web/dist even though it does
    // not exist yet, so the missing page is reported there instead of the source page being
    // served. The expected path is normalized as text because fs::canonical() fails on a path that
    // does not exist.
    EXPECT_EQ(FindSpaDistDirectoryUnder(root), (root / "web" / "dist").lexically_normal()) << "missing build";

    // Without package.json the same folder counts as an installed page and is served itself.
    fs::remove(root / "web" / "package.json");
    EXPECT_EQ(FindSpaDistDirectoryUnder(root), fs::canonical(root / "web")) << "installed page";

    fs::create_directories(root / "web" / "dist");
    // Now both folders have an index, and the built one in dist wins.
    std::ofstream(root / "web" / "dist" / "index.html") << "built";
    EXPECT_EQ(FindSpaDistDirectoryUnder(root), fs::canonical(root / "web" / "dist"));
    // An empty root gives an empty path, not a folder relative to the working directory.
    EXPECT_EQ(FindSpaDistDirectoryUnder(""), fs::path());
}

}  // namespace
