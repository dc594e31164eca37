// Starts the real program for the process tests: a private per-user folder, no browser, the
// ordinary signal mask, and its standard output (and, when asked, its standard error) on the given
// pipe ends. Test helper, run on the test's thread.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

// Returns the child's pid, or -1 when it could not be started. `stderr_fd` -1 keeps the test's.
// `extra_env` entries ("NAME=value") replace variables of the same name; "NAME=" removes one.
inline pid_t SpawnProgram(const std::string& binary, const std::filesystem::path& local_app_data,
                          const std::vector<std::string>& extra_env, int stdout_fd, int stderr_fd = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
    if (stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stderr_fd, STDERR_FILENO);
    // A variable of `extra_env` replaces the test's own and the defaults below.
    auto overridden = [&extra_env](const std::string& entry) {
        const std::string name = entry.substr(0, entry.find('=') + 1);
        for (const std::string& e : extra_env) {
            if (e.rfind(name, 0) == 0) return true;
        }
        return false;
    };
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        if (entry.rfind("LOCALAPPDATA=", 0) == 0 || entry.rfind("QUILLVAR_NO_BROWSER=", 0) == 0 ||
            entry.rfind("QUILLVAR_TEST_OPEN_LOG=", 0) == 0)
            continue;
        if (overridden(entry)) continue;
        env_text.push_back(entry);
    }
    env_text.push_back("LOCALAPPDATA=" + local_app_data.string());
    if (!overridden("QUILLVAR_NO_BROWSER=")) env_text.push_back("QUILLVAR_NO_BROWSER=1");
    // No program under test starts a real file manager: what it would open is written to
    // "opened.txt" in its per-user base folder.
    if (!overridden("QUILLVAR_TEST_OPEN_LOG="))
        env_text.push_back("QUILLVAR_TEST_OPEN_LOG=" + (local_app_data / "opened.txt").string());
    for (const std::string& e : extra_env) {
        // "NAME=" alone removes the variable.
        if (e.back() != '=') env_text.push_back(e);
    }
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = binary;
    char* argv[] = {path.data(), nullptr};
    // The test runner may block signals; the program must start with the ordinary mask.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    if (::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, envp.data()) != 0) pid = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}
