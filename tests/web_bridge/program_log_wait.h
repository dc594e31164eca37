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
