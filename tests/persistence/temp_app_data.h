// A private LOCALAPPDATA for one test: a fresh temporary folder, so that the per-user folder, the
// preferences file and the log all land there; the previous value comes back afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

class TempAppData {
public:
    TempAppData() {
        char pattern[] = "/tmp/quillvar-test-XXXXXX";
        base_ = ::mkdtemp(pattern);
        if (const char* old = std::getenv("LOCALAPPDATA")) old_ = old;
        ::setenv("LOCALAPPDATA", base_.c_str(), 1);
        std::filesystem::create_directories(folder());
    }
    ~TempAppData() {
        if (old_) {
            ::setenv("LOCALAPPDATA", old_->c_str(), 1);
        } else {
            ::unsetenv("LOCALAPPDATA");
        }
        std::error_code ec;
        std::filesystem::remove_all(base_, ec);
    }
    TempAppData(const TempAppData&) = delete;
    TempAppData& operator=(const TempAppData&) = delete;

    const std::filesystem::path& base() const { return base_; }
    // The per-user folder.
    std::filesystem::path folder() const { return base_ / "Quillvar"; }
    std::filesystem::path preferences() const { return folder() / "SettingsPreferences.xml"; }

    static std::string Read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static void Write(const std::filesystem::path& p, const std::string& text) {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << text;
    }

private:
    std::filesystem::path base_;
    std::optional<std::string> old_;
};
