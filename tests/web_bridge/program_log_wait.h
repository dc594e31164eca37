// Waiting on the program's diagnostic log from an end-to-end test.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

// The first log line that holds `key`, waited for (the log writer flushes every few milliseconds);
// empty when it never came.
inline std::string WaitForLogLine(const std::filesystem::path& log_file, const std::string& key) {
    for (int i = 0; i < 200; ++i) {
        std::ifstream log(log_file);
        std::string line;
        while (std::getline(log, line))
            if (line.find(key) != std::string::npos) return line;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
}

// Waits until the log holds more than `count` lines with `key`; false when it never did.
inline bool WaitForMoreLogLines(const std::filesystem::path& log_file, const std::string& key, size_t count) {
    for (int i = 0; i < 200; ++i) {
        std::ifstream log(log_file);
        size_t found = 0;
        for (std::string line; std::getline(log, line);) found += line.find(key) != std::string::npos ? 1 : 0;
        if (found > count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}
