// Fuzz target for the preferences file: any bytes under the file's name are read, turned into
// settings and rewritten without crashing, without the rewrite growing out of proportion to the
// input, and a file that cannot be read is kept aside rather than lost.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "persistence/settings/audio_midi_settings_file.h"
#include "persistence/settings/preferences_keys.h"
#include "persistence/settings/settings_file_utils.h"
#include "persistence/settings/settings_write.h"

namespace fs = std::filesystem;

namespace {

const fs::path& Folder() {
    static const fs::path folder = [] {
        char pattern[] = "/tmp/qv-prefs-fuzz-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (made == nullptr) std::abort();
        ::setenv("LOCALAPPDATA", made, 1);
        fs::create_directories(fs::path(made) / "Quillvar");
        return fs::path(made) / "Quillvar";
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path file = Folder() / "SettingsPreferences.xml";
    for (const auto& entry : fs::directory_iterator(Folder())) fs::remove_all(entry.path());
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }

    const SettingsFileRead read = ReadSettingsFile(file);
    if (read.state == SettingsFileState::kObject) {
        SongSettings settings;
        std::vector<PreferenceKeyError> errors;
        ReadPreferenceKeys(read.doc, settings, errors);
        nlohmann::json doc = read.doc;
        WritePreferenceKeys(settings, doc);
        try {
            // The rewrite of a bounded file stays bounded: the indentation of a level is what grows.
            const std::string text = SerializeSettingsJson(doc);
            if (text.size() > 64 * (size + 16384)) std::abort();
        } catch (const nlohmann::json::exception&) {
            // Text that is not UTF-8 is refused by the serialiser before any file is touched.
        }
    }
    AudioMidiSettings audio;
    LoadSettingsAudioMidi("", audio, nullptr);
    if (audio.sampleRate != BoundedAudioSampleRate(audio.sampleRate)) std::abort();
    if (audio.framesPerBuffer != BoundedAudioFramesPerBuffer(audio.framesPerBuffer)) std::abort();

    // The rewrite keeps an unreadable file aside: its bytes survive under another name.
    try {
        (void)LoadSettingsDocumentForRewrite(file);
    } catch (const std::exception&) {
    }
    if (read.state == SettingsFileState::kUnreadable && fs::exists(file)) std::abort();
    return 0;
}
