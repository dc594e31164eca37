// The shared first half of every settings save: the existing document that a save rewrites. Any
// thread, under the settings write lock.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>

#include "foundation/logging.h"

// The settings code logs under the names its lines have always carried (for example
// "save_settings_preferences"), not under the C++ function's own name.
#define QV_LOG_NAMED(gate, label, name) \
    if (!::DiagnosticLogAdmits(gate)) { \
    } else                              \
        ::LogLine((label), (name), static_cast<uint32_t>(__LINE__))

// The existing file's root object, or an empty object when there is no file. A file that exists but
// cannot be read as an object is moved aside first (its keys cannot be carried over, and the rewrite
// must not destroy them); when even that fails, throws, so that the save leaves the file alone.
nlohmann::json LoadSettingsDocumentForRewrite(const std::filesystem::path& path);
