// A home folder for the program whose ".vst3" folder is the build's folder of test bundles, so that a
// program started with HOME set to it finds the test plug-ins and none of the machine's. Test helper,
// for the tests built with QUILLVAR_TEST_VST3_DIR.
#pragma once

#include <filesystem>

namespace program_page {

// Makes "home" under `base` and returns it.
inline std::filesystem::path TestPluginHome(const std::filesystem::path& base) {
    const std::filesystem::path home = base / "home";
    std::filesystem::create_directories(home);
    std::filesystem::create_directory_symlink(QUILLVAR_TEST_VST3_DIR, home / ".vst3");
    return home;
}

}  // namespace program_page
