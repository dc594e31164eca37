// Reading the document that a settings save rewrites. Any thread, under the settings write lock.
#include "persistence/settings/settings_write.h"

#include <stdexcept>

#include "foundation/logging.h"
#include "persistence/settings/settings_file_utils.h"

nlohmann::json LoadSettingsDocumentForRewrite(const std::filesystem::path& path) {
    SettingsFileRead read = ReadSettingsFile(path);
    if (read.state == SettingsFileState::kObject) return std::move(read.doc);
    if (read.state == SettingsFileState::kUnreadable) {
        const auto backup = BackupUnreadableSettingsFile(path);
        if (!backup) {
            throw std::runtime_error("unreadable settings file could not be kept aside: " + path.string());
        }
        QV_LOG(1) << "[DIAG] SettingsFileBackup file=" << path.string() << " backup=" << backup->string()
                  << " reason=" << read.error << "\n";
    }
    return nlohmann::json::object();
}
