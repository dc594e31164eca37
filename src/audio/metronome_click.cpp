// The click cache, the preset table and the user click import. User-interface thread (and the Song's
// constructor); never the audio path.
#include "audio/metronome_click.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <system_error>

#include "audio/builtin_click_recordings.h"
#include "audio/click_synthesis.h"
#include "foundation/paths.h"
#include "foundation/preferences_snapshot.h"
#include "media_files/audio_file_loader.h"
#include "media_files/wav_writer.h"
#include "platform/folders.h"

namespace fs = std::filesystem;

namespace {

// Turns the click chosen in the settings into mono samples at kClickSampleRate and keeps the
// latest result in one process-wide cache. PrepareActiveMetronomeClick builds a key from the
// settings, returns early if the cache matches, and otherwise prepares a built-in or user click
// and stores it. TryGetPreparedMetronomeClick hands out a copy of the cached samples and prepares
// them from the preferences when the cache is empty. Importing a user click writes a new file and
// empties the cache. Failures also go to a pending text that is read once. Cache and pending text
// have separate mutexes, and neither is held while audio is decoded.
constexpr const char* kPrepareFailed = "No se pudo preparar la claqueta activa.";
constexpr const char* kUserClickMissing =
    "No se encontró la claqueta externa seleccionada. Se ha restaurado la claqueta por defecto.";

// Samples, rate and key belong together and change under the mutex. Empty samples or a zero rate
// mean that nothing is prepared.
struct MetronomeClickCache {
    std::mutex mutex;
    std::vector<float> samples;
    int rate = 0;
    std::string key;
};

// Holds only the latest message; a newer one replaces a text nobody has taken yet.
struct PendingClickError {
    std::mutex mutex;
    std::string text;
};

// Built on first use, so it is ready even if the first call comes from the constructor of another
// static object.
MetronomeClickCache& Cache() {
    static MetronomeClickCache cache;
    return cache;
}

PendingClickError& PendingError() {
    static PendingClickError pending;
    return pending;
}

void SetPendingError(const std::string& text) {
    PendingClickError& pending = PendingError();
    std::lock_guard<std::mutex> lock(pending.mutex);
    pending.text = text;
}

void SetError(std::string* error, const std::string& text) {
    if (error != nullptr) *error = text;
}

void InvalidateCache() {
    MetronomeClickCache& cache = Cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    cache.samples.clear();
    cache.rate = 0;
    cache.key.clear();
}

// The match is exact, including case, and an unknown id gives null.
const BuiltinMetronomeClick* FindBuiltinClick(const std::string& id) {
    const BuiltinMetronomeClick* rows = GetBuiltinMetronomeClicks();
    for (int i = 0; i < kBuiltinMetronomeClickCount; ++i) {
        if (id == rows[i].id) return &rows[i];
    }
    return nullptr;
}

// Rows are matched by id, not by position, so the two tables need not share an order.
const MetronomeClickTuning* FindTuning(const std::string& id) {
    const MetronomeClickTuning* rows = GetMetronomeClickTunings();
    for (int i = 0; i < kBuiltinMetronomeClickCount; ++i) {
        if (id == rows[i].id) return &rows[i];
    }
    return nullptr;
}

}  // namespace

// Rows with null bytes have nothing to decode, so they rely on SynthesizeMetronomeClick knowing
// their id. The number of rows must match kBuiltinMetronomeClickCount: a row left unfilled would
// have a null id, which the lookups compare with a std::string.
const BuiltinMetronomeClick* GetBuiltinMetronomeClicks() {
    static const BuiltinMetronomeClick rows[kBuiltinMetronomeClickCount] = {
        {"ORIGINAL", GetOriginalClickRecording().bytes, GetOriginalClickRecording().size},
        {"BRIGHT", GetBrightClickRecording().bytes, GetBrightClickRecording().size},
        {"WOOD_SOFT", nullptr, 0},
        {"GRAVE_TICK", nullptr, 0},
        {"RIM_SECO", nullptr, 0},
        {"BEEP_DIGITAL", nullptr, 0},
        {"HIHAT", GetHihatClickRecording().bytes, GetHihatClickRecording().size},
        {"LOFI", nullptr, 0},
        {"PULSE_ANALOG", nullptr, 0},
    };
    return rows;
}

const MetronomeClickTuning* GetMetronomeClickTunings() {
    static const MetronomeClickTuning rows[kBuiltinMetronomeClickCount] = {
        {"ORIGINAL", 0.072f, 0.006f, 0.90f},     {"BRIGHT", 0.118f, 0.008f, 0.85f},
        {"WOOD_SOFT", 0.112f, 0.011f, 0.75f},    {"GRAVE_TICK", 0.096f, 0.007f, 0.95f},
        {"RIM_SECO", 0.096f, 0.007f, 1.00f},     {"BEEP_DIGITAL", 0.096f, 0.006f, 0.90f},
        {"HIHAT", 0.122f, 0.008f, 0.85f},        {"LOFI", 0.092f, 0.008f, 0.85f},
        {"PULSE_ANALOG", 0.078f, 0.007f, 0.90f},
    };
    return rows;
}

// Any id that is neither "USER" nor in the table becomes "ORIGINAL", including an empty one or
// "user" in lower case.
std::string NormalizeMetronomeClickId(const std::string& id) {
    if (id == "USER") return id;
    return FindBuiltinClick(id) != nullptr ? id : "ORIGINAL";
}

fs::path GetUserMetronomeClickPath() { return UserMetronomeClickPath(); }

// For the user click the key also carries the file's size and write time, so replacing the file
// under the same name gives a new key. A user click named "kick" gives "USER|kick|missing" without
// a file and something like "USER|kick|size=2048|mtime=..." with one.
std::string BuildMetronomeClickCacheKey(const SongSettings& settings) {
    const std::string id = NormalizeMetronomeClickId(settings.metronomeSoundId);
    std::string key = id + "|" + settings.metronomeUserSampleName;
    if (id != "USER") return key;
    const fs::path path = GetUserMetronomeClickPath();
    std::error_code ec;
    const uintmax_t size = fs::file_size(path, ec);
    key += ec ? std::string("|missing") : "|size=" + std::to_string(size);
    const fs::file_time_type written = fs::last_write_time(path, ec);
    if (!ec) key += "|mtime=" + std::to_string(static_cast<long long>(written.time_since_epoch().count()));
    return key;
}

bool PrepareActiveMetronomeClick(const SongSettings& settings, std::string& error) {
    return PrepareActiveMetronomeClick(settings, &error);
}

bool PrepareActiveMetronomeClick(const SongSettings& settings, std::string* error) {
    // Taken before the samples are prepared: if the user file changes in the meantime, the stored
    // key is the old one and the next call prepares again.
    const std::string key = BuildMetronomeClickCacheKey(settings);
    MetronomeClickCache& cache = Cache();
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        if (!cache.samples.empty() && cache.rate > 0 && cache.key == key) {
            if (error != nullptr) error->clear();
            return true;
        }
    }
    // The mutex is free during this work, so two callers may prepare at the same time; the one
    // that stores last wins.
    std::vector<float> samples;
    int rate = 0;
    std::string message;
    const bool ok = PrepareMetronomeClickSamples(settings, &samples, &rate, &message);
    // On failure the cache is left alone, so a click prepared earlier remains available to
    // TryGetPreparedMetronomeClick.
    if (!ok || samples.empty() || rate <= 0) {
        if (message.empty()) message = kPrepareFailed;
        SetError(error, message);
        SetPendingError(message);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        cache.samples = std::move(samples);
        cache.rate = rate;
        cache.key = key;
    }
    // The text may be filled even on success, when the user click was replaced by the default.
    // That result is cached under the user click's key, so a repeated call hits the cache and
    // clears the text, until the file or the settings change.
    SetError(error, message);
    return true;
}

// Empties the outputs first, then tries the user file or the preset. A true result can still come
// with a message in error, when the default click stood in for the user's.
bool PrepareMetronomeClickSamples(const SongSettings& settings, std::vector<float>* samples, int* rate,
                                  std::string* error) {
    if (samples == nullptr) {
        SetError(error, kPrepareFailed);
        return false;
    }
    samples->clear();
    if (rate != nullptr) *rate = 0;
    const std::string id = NormalizeMetronomeClickId(settings.metronomeSoundId);
    if (id == "USER") {
        const fs::path path = GetUserMetronomeClickPath();
        std::error_code ec;
        // A missing file and one that cannot be decoded end alike: the loader's own message is
        // replaced and the default click is used.
        if (fs::exists(path, ec) && LoadExternalMetronomeClick(path, samples, rate, error)) return true;
        SetError(error, kUserClickMissing);
        // Also kept as pending text, because TryGetPreparedMetronomeClick passes no error pointer
        // and the message would otherwise be lost.
        SetPendingError(kUserClickMissing);
        const BuiltinMetronomeClick* fallback = FindBuiltinClick("ORIGINAL");
        if (fallback == nullptr) return false;
        std::string preset_error;
        const bool ok = PrepareBuiltinMetronomeClick(*fallback, samples, rate, &preset_error);
        // The fallback's own success clears its text; the caller still has to learn of the fallback.
        SetError(error, ok ? std::string(kUserClickMissing) : preset_error);
        return ok;
    }
    const BuiltinMetronomeClick* row = FindBuiltinClick(id);
    if (row == nullptr) row = FindBuiltinClick("ORIGINAL");
    if (row == nullptr) {
        SetError(error, "No se encontró ninguna claqueta interna válida.");
        SetPendingError("No se encontró ninguna claqueta interna válida.");
        return false;
    }
    return PrepareBuiltinMetronomeClick(*row, samples, rate, error);
}

// Works on a local buffer and moves it to the caller only at the end, so a failure leaves the
// caller's samples and rate as they were.
bool PrepareBuiltinMetronomeClick(const BuiltinMetronomeClick& row, std::vector<float>* samples, int* rate,
                                  std::string* error) {
    if (samples == nullptr) {
        SetError(error, "No se pudo preparar la claqueta interna seleccionada.");
        return false;
    }
    const std::string id = row.id != nullptr ? row.id : "";
    std::vector<float> s;
    // Synthesis is tried first for each id; the recorded bytes are decoded only when it declines.
    if (!SynthesizeMetronomeClick(id, kClickSampleRate, s)) {
        std::vector<float> decoded;
        int decoded_rate = 0;
        if (!DecodeBuiltinClickWav(row.wav_bytes, row.wav_size, &decoded, &decoded_rate, error)) return false;
        s = ResampleClickLinear(decoded, decoded_rate, kClickSampleRate);
        if (s.empty()) {
            SetError(error, "No se pudo convertir la claqueta interna seleccionada.");
            return false;
        }
        if (id == "ORIGINAL") {
            // Read at half the rate and played at the full rate: an octave up and half as long.
            s = ResampleClickLinear(s, kClickSampleRate, kClickSampleRate / 2);
            NormalizeClickPeak(s, 0.98f);
        }
    }
    if (id == "HIHAT") {
        EmphasizeClickTransient(s, 0.4f, 0.001f);
        // The level is set after the boost, so the boost does not decide how loud the click ends
        // up.
        NormalizeClickPeak(s, 0.94f);
    }
    if (const MetronomeClickTuning* tuning = FindTuning(id)) {
        if (tuning->length_limit_seconds > 0.0f) {
            // Turns the limit into a sample count of at least one; 0.1 s at 48000 Hz would be 4800
            // samples. Shorter clicks keep their length.
            const long n = std::max(std::lroundf(tuning->length_limit_seconds * kClickSampleRate), 1L);
            if (s.size() > static_cast<size_t>(n)) s.resize(static_cast<size_t>(n));
        }
        // Has to follow the cut, or the fade would be cut off with the tail and the click would
        // end abruptly.
        ApplyClickFadeOut(s, tuning->fade_out_seconds);
        // The gain can only lower the level: a peak of 0.98 with a gain of 0.5 comes out at 0.49.
        const float g = std::clamp(tuning->gain, 0.0f, 1.0f);
        for (float& v : s) v = std::clamp(g * v, -1.0f, 1.0f);
    }
    if (s.empty()) {
        SetError(error, "La claqueta interna seleccionada no contiene audio válido.");
        return false;
    }
    *samples = std::move(s);
    if (rate != nullptr) *rate = kClickSampleRate;
    if (error != nullptr) error->clear();
    return true;
}

// Decodes, mixes to mono and resamples, and touches the outputs only once all three have worked.
// It applies no fade, since ImportUserMetronomeClick already put one into the stored file.
bool LoadExternalMetronomeClick(const fs::path& path, std::vector<float>* samples, int* rate,
                                std::string* error) {
    if (samples == nullptr) {
        SetError(error, "No se pudo cargar la claqueta externa.");
        return false;
    }
    int frames = 0, channels = 0, source_rate = 0;
    const std::vector<float> interleaved = LoadAudioFile(path.string(), frames, channels, source_rate);
    if (interleaved.empty() || frames <= 0 || channels <= 0 || source_rate <= 0) {
        SetError(error, "No se pudo leer la claqueta externa seleccionada.");
        return false;
    }
    const std::vector<float> mono = MixClickToMono(interleaved, frames, channels);
    if (mono.empty()) {
        SetError(error, "La claqueta externa seleccionada no contiene audio válido.");
        return false;
    }
    std::vector<float> resampled = ResampleClickLinear(mono, source_rate, kClickSampleRate);
    if (resampled.empty()) {
        SetError(error, "No se pudo convertir la claqueta externa seleccionada.");
        return false;
    }
    *samples = std::move(resampled);
    if (rate != nullptr) *rate = kClickSampleRate;
    if (error != nullptr) error->clear();
    return true;
}

// Returns whatever is cached without comparing it with the current settings, so a changed
// selection takes effect only after PrepareActiveMetronomeClick or an emptied cache.
bool TryGetPreparedMetronomeClick(std::vector<float>* samples, int* rate) {
    if (samples == nullptr) return false;
    MetronomeClickCache& cache = Cache();
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        if (!cache.samples.empty() && cache.rate >= 1) {
            *samples = cache.samples;
            if (rate != nullptr) *rate = cache.rate;
            return true;
        }
    }
    // Called with the mutex released, because it locks the same non-recursive mutex itself.
    if (!PrepareActiveMetronomeClick(GetPreferencesSnapshot(), nullptr)) return false;
    std::lock_guard<std::mutex> lock(cache.mutex);
    // Checked again, as an import on another thread may have emptied the cache before the lock was
    // retaken.
    if (cache.samples.empty() || cache.rate < 1) return false;
    *samples = cache.samples;
    if (rate != nullptr) *rate = cache.rate;
    return true;
}

void TakeMetronomeClickError(std::string& out) {
    PendingClickError& pending = PendingError();
    std::lock_guard<std::mutex> lock(pending.mutex);
    out = std::move(pending.text);
    // A moved-from string has unspecified contents, so it is cleared to make the next call return
    // nothing.
    pending.text.clear();
}

std::string TakeMetronomeClickError() {
    std::string text;
    TakeMetronomeClickError(text);
    return text;
}

// Converts the source to a mono 16-bit WAV at kClickSampleRate and stores it as the single user
// click. The display name is set only on success.
bool ImportUserMetronomeClick(const std::string& source_path, std::string* display_name, std::string* error) {
    int frames = 0, channels = 0, source_rate = 0;
    const std::vector<float> interleaved = LoadAudioFile(source_path, frames, channels, source_rate);
    if (interleaved.empty() || frames <= 0 || channels <= 0 || source_rate <= 0) {
        SetError(error, "No se pudo leer el archivo de claqueta.");
        return false;
    }
    const std::vector<float> mono = MixClickToMono(interleaved, frames, channels);
    if (mono.empty()) {
        SetError(error, "El archivo de claqueta no contiene audio válido.");
        return false;
    }
    std::vector<float> click = ResampleClickLinear(mono, source_rate, kClickSampleRate);
    if (click.empty()) {
        SetError(error, "No se pudo convertir la claqueta externa.");
        return false;
    }
    // The fade is stored in the file, so every later load already has it.
    ApplyClickFadeOut(click, 0.006f);

    const fs::path target = GetUserMetronomeClickPath();
    std::error_code ec;
    // The per-user "samples" folder is private (0700) like every folder the program makes there.
    if (GetPrivatePerUserSubfolder("samples") != target.parent_path())
        fs::create_directories(target.parent_path(), ec);
    if (ec || !fs::is_directory(target.parent_path(), ec)) {
        SetError(error, "No se pudo crear la carpeta samples.");
        return false;
    }
    // The writer replaces the file whole (temporary file, flush, rename), so a failed write never
    // replaces a working click, and a link planted under the click's name is replaced, not followed.
    const bool written = WriteWavFile(target.string().c_str(), kClickSampleRate, click.data(),
                                      static_cast<uint32_t>(click.size()), 1, kWavSampleFormatPcm16);
    if (!written) {
        SetError(error, "No se pudo guardar la claqueta externa importada.");
        return false;
    }
    // Needed because TryGetPreparedMetronomeClick does not compare keys and would go on returning
    // the old click.
    InvalidateCache();

    if (display_name != nullptr) {
        // The shown name drops the folder and extension, so "/music/My click.flac" becomes "My
        // click".
        const fs::path source(source_path);
        std::string stem = source.stem().string();
        *display_name = stem.empty() ? source.filename().string() : stem;
    }
    if (error != nullptr) error->clear();
    return true;
}
