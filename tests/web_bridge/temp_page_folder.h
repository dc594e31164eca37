// A temporary page folder with a few files, removed at the end of the test.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

// Builds a small tree of page files under a uniquely named temporary folder and deletes it all on
// destruction. The page lives in root(), one level below base(), so that secret.txt lies beside
// the page folder and not in it.
class TempPageFolder {
public:
    TempPageFolder() {
        // mkdtemp replaces the six X in place, so it needs a writable string.
        std::string pattern = (std::filesystem::temp_directory_path() / "qv_page_XXXXXX").string();
        base_ = mkdtemp(pattern.data());
        root_ = base_ / "dist";
        std::filesystem::create_directories(root_ / "assets");
        std::filesystem::create_directories(root_ / "fonts");
        Write("index.html", "<!doctype html><title>Quillvar</title>");
        Write("app.js", "console.log(1);");
        // The length is given because the bytes contain a zero, which would end the string early.
        Write("Logo.PNG", std::string("\x89PNG\0\x01", 6));
        Write("LICENSE", "text");
        Write("data.bin.xyz", "x");
        Write("assets/index.html", "assets index");
        Write("assets/page-W4vi8u_j.js", "console.log(2);");
        Write("fonts/My%20Font.woff2", "font");
        std::ofstream(base_ / "secret.txt") << "outside";
    }
    ~TempPageFolder() {
        // With an error code, a failed removal does not throw out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(base_, ec);
    }
    // The parent folder of rel must exist already, as opening a stream creates none.
    void Write(const std::string& rel, const std::string& bytes) const {
        std::ofstream(root_ / rel, std::ios::binary) << bytes;
    }
    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& base() const { return base_; }

private:
    std::filesystem::path base_;
    std::filesystem::path root_;
};
