// The metronome's click sounds: the nine presets, the cache and its key, the user click fallback and
// import, the embedded-WAV decoder and the resampler.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "audio/builtin_click_recordings.h"
#include "audio/click_synthesis.h"
#include "audio/metronome_click.h"
#include "media_files/audio_file_loader.h"
#include "media_files/wav_writer.h"
#include "persistence/temp_app_data.h"

namespace fs = std::filesystem;

namespace {

// Builds small inputs by hand and checks the click code against exact lengths, values and
// messages. Choose makes the settings that the cache, fallback and import tests pass on. The byte
// helpers nest, PutU16 and PutU32 inside Chunk and Fmt, and those inside Riff, to form WAV files
// in memory that Decode hands to the decoder. The prepared click and its pending error message
// outlive a single call, so the cache and import tests depend on the order of their calls.
SongSettings Choose(const std::string& id, const std::string& user_name = "") {
    SongSettings s;
    s.metronomeSoundId = id;
    s.metronomeUserSampleName = user_name;
    return s;
}

// Writes the lowest byte first, as RIFF needs: 44100 (0xAC44) becomes 44 AC 00 00.
void PutU32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void PutU16(std::string& s, uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
}

// The size field holds the body length without the pad byte. "abc" is stored with size 3 but takes
// 12 bytes: four of id, four of size, three of body and one of padding.
std::string Chunk(const std::string& id, const std::string& body) {
    std::string c = id;
    PutU32(c, static_cast<uint32_t>(body.size()));
    c += body;
    if (body.size() % 2 == 1) c.push_back('\0');
    return c;
}

// Derives the byte rate and the frame size from the other values: 2 channels at 44100 Hz and 16
// bits give 176400 bytes per second and 4 bytes per frame.
std::string Fmt(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits) {
    std::string b;
    PutU16(b, format);
    PutU16(b, channels);
    PutU32(b, rate);
    PutU32(b, rate * channels * bits / 8);
    PutU16(b, static_cast<uint16_t>(channels * bits / 8));
    PutU16(b, bits);
    return Chunk("fmt ", b);
}

// The cast keeps the two's complement bits, so -16384 becomes 0xC000 and is stored as 00 C0.
std::string Pcm(std::initializer_list<int16_t> values) {
    std::string b;
    for (int16_t v : values) PutU16(b, static_cast<uint16_t>(v));
    return b;
}

// The RIFF size counts the four bytes of "WAVE" and the chunks, but not the eight bytes before
// them.
std::string Riff(const std::string& chunks) {
    std::string w = "RIFF";
    PutU32(w, static_cast<uint32_t>(4 + chunks.size()));
    return w + "WAVE" + chunks;
}

struct Decoded {
    bool ok;
    std::vector<float> samples;
    int rate;
    std::string error;
};

// The rate starts at -1, which no test expects, so a decoder that leaves it unwritten cannot pass
// a rate check.
Decoded Decode(const std::string& bytes) {
    Decoded d{false, {}, -1, ""};
    d.ok = DecodeBuiltinClickWav(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                 &d.samples, &d.rate, &d.error);
    return d;
}

}  // namespace

TEST(ClickPresets, EveryPresetHasItsLengthFadeAndGain) {
    struct Case {
        const char* id;
        size_t samples;
        float gain;
    };
    // Cases and presets are paired by index. The order must match the preset table, and there must
    // be a case for each of its kBuiltinMetronomeClickCount rows.
    const Case cases[] = {
        {"ORIGINAL", 3175, 0.90f},   {"BRIGHT", 5204, 0.85f},   {"WOOD_SOFT", 4939, 0.75f},
        {"GRAVE_TICK", 3969, 0.95f}, {"RIM_SECO", 3881, 1.00f}, {"BEEP_DIGITAL", 4234, 0.90f},
        {"HIHAT", 5380, 0.85f},      {"LOFI", 4057, 0.85f},     {"PULSE_ANALOG", 3308, 0.90f}};
    const BuiltinMetronomeClick* rows = GetBuiltinMetronomeClicks();
    for (int i = 0; i < kBuiltinMetronomeClickCount; ++i) {
        const Case& c = cases[i];
        ASSERT_STREQ(rows[i].id, c.id);
        std::vector<float> s;
        int rate = 0;
        // Starts with old text to show that a successful call clears the message.
        std::string error = "stale";
        ASSERT_TRUE(PrepareBuiltinMetronomeClick(rows[i], &s, &rate, &error)) << c.id << " " << error;
        EXPECT_EQ(error, "");
        EXPECT_EQ(rate, 44100);
        EXPECT_EQ(s.size(), c.samples) << c.id;
        EXPECT_EQ(s.back(), 0.0f) << c.id;  // the fade-out ends at silence
        float peak = 0.0f;
        for (float v : s) peak = std::max(peak, std::fabs(v));
        // The gain is the upper limit of the peak, with a little room for float rounding.
        EXPECT_LE(peak, c.gain + 1e-6f) << c.id;
        EXPECT_GT(peak, 0.1f * c.gain) << c.id;  // not silent
    }
    // The same recipe gives the same click on every run.
    std::vector<float> a, b;
    ASSERT_TRUE(SynthesizeMetronomeClick("LOFI", 44100, a));
    ASSERT_TRUE(SynthesizeMetronomeClick("LOFI", 44100, b));
    EXPECT_EQ(a, b);
    // HIHAT comes from a recording, so the synthesizer refuses it. The vector still holds the LOFI
    // samples here, and the refusal must also empty it.
    EXPECT_FALSE(SynthesizeMetronomeClick("HIHAT", 44100, a));
    EXPECT_TRUE(a.empty());
}

// These are the raw recordings, which can be longer than the prepared presets: ORIGINAL has 11249
// samples here but 3175 once prepared.
TEST(ClickPresets, EmbeddedRecordingsAreTheFilesInTheSamplesFolder) {
    struct Case {
        const ClickRecording& recording;
        const char* file;
        size_t samples;
    };
    const Case cases[] = {{GetOriginalClickRecording(), "MetronomeOriginal.wav", 11249},
                          {GetBrightClickRecording(), "MetronomeBright.wav", 7317},
                          {GetHihatClickRecording(), "MetronomeHihat.wav", 5394}};
    for (const Case& c : cases) {
        // A 44-byte header and two bytes per mono sample: 44 + 2 * 11249 = 22542 bytes for the
        // first recording.
        EXPECT_EQ(c.recording.size, 44 + 2 * c.samples) << c.file;
        std::vector<float> s;
        int rate = 0;
        ASSERT_TRUE(DecodeBuiltinClickWav(c.recording.bytes, c.recording.size, &s, &rate, nullptr)) << c.file;
        EXPECT_EQ(s.size(), c.samples);
        EXPECT_EQ(rate, 44100);
        std::ifstream in(fs::path(QUILLVAR_SOURCE_DIR) / "samples" / c.file, std::ios::binary);
        ASSERT_TRUE(in.good()) << c.file;
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(file.size(), c.recording.size) << c.file;
        // A size mismatch above does not stop the test, so the comparison covers just the shorter
        // length and stays inside both buffers.
        EXPECT_EQ(0, std::memcmp(file.data(), c.recording.bytes, std::min(file.size(), c.recording.size)))
            << c.file;
    }
}

// Ids are matched with their letter case, so "lofi" is as unknown as an empty id.
TEST(ClickPresets, UnknownIdsBecomeTheOriginalClick) {
    EXPECT_EQ(NormalizeMetronomeClickId("USER"), "USER");
    EXPECT_EQ(NormalizeMetronomeClickId("LOFI"), "LOFI");
    EXPECT_EQ(NormalizeMetronomeClickId("lofi"), "ORIGINAL");
    EXPECT_EQ(NormalizeMetronomeClickId(""), "ORIGINAL");

    TempAppData app;
    // The key is built from the normalized id, so an unknown id shares its cache entry with
    // ORIGINAL under the same user name.
    EXPECT_EQ(BuildMetronomeClickCacheKey(Choose("lofi", "x")), "ORIGINAL|x");
    std::vector<float> lower, original;
    int rate = 0;
    ASSERT_TRUE(PrepareMetronomeClickSamples(Choose("lofi"), &lower, &rate, nullptr));
    ASSERT_TRUE(PrepareMetronomeClickSamples(Choose("ORIGINAL"), &original, &rate, nullptr));
    EXPECT_EQ(lower, original);
}

TEST(ClickCache, AMissingUserClickFallsBackOnceAndThenHitsTheCache) {
    TempAppData app;
    // Drops a message that an earlier test may have left pending, since it would otherwise mix
    // with the one checked below.
    TakeMetronomeClickError();
    const SongSettings user = Choose("USER", "Clap");
    const std::string key = BuildMetronomeClickCacheKey(user);
    // With no user file on disk, "missing" stands where the file's size and time go once it
    // exists.
    EXPECT_EQ(key, "USER|Clap|missing");

    std::string error;
    // A missing user file still counts as success: the default click is prepared and the message
    // arrives through error.
    ASSERT_TRUE(PrepareActiveMetronomeClick(user, error));
    const std::string fallback =
        "No se encontró la claqueta externa seleccionada. Se ha restaurado la claqueta por defecto.";
    EXPECT_EQ(error, fallback);
    std::vector<float> click;
    int rate = 0;
    ASSERT_TRUE(TryGetPreparedMetronomeClick(&click, &rate));
    EXPECT_EQ(click.size(), 3175u);  // "ORIGINAL"
    EXPECT_EQ(rate, 44100);

    ASSERT_TRUE(PrepareActiveMetronomeClick(user, error));
    EXPECT_EQ(error, "");  // cache hit
    // The cache hit cleared the caller's error but not the pending message, which is handed out
    // once and is then empty.
    EXPECT_EQ(TakeMetronomeClickError(), fallback);
    EXPECT_EQ(TakeMetronomeClickError(), "");

    // Only the shown name changes: same preset, new key, prepared again.
    EXPECT_NE(BuildMetronomeClickCacheKey(Choose("HIHAT", "a")),
              BuildMetronomeClickCacheKey(Choose("HIHAT", "b")));
    ASSERT_TRUE(PrepareActiveMetronomeClick(Choose("HIHAT", "b")));
    ASSERT_TRUE(TryGetPreparedMetronomeClick(&click));
    // The length tells HIHAT from the 3175-sample fallback that was prepared before it.
    EXPECT_EQ(click.size(), 5380u);
}

// 4800 frames at 48000 Hz last 0.1 s, which is 4410 samples at 44100 Hz. Mixing down averages the
// channels: (0.5 + 0.25) / 2 = 0.375.
TEST(ClickImport, AStereo48kFileBecomesAFadedMonoUserClick) {
    TempAppData app;
    const int frames = 4800;
    std::vector<float> stereo(2 * frames);
    for (int i = 0; i < frames; ++i) {
        stereo[2 * i] = 0.5f;
        stereo[2 * i + 1] = 0.25f;
    }
    // The dot inside the name shows that only the last extension is removed for the shown name.
    const fs::path source = app.base() / "Hand Clap.take.wav";
    // The count passed is that of the interleaved samples, 9600, not the 4800 frames.
    ASSERT_TRUE(WriteWavFile(source.string().c_str(), 48000, stereo.data(),
                             static_cast<uint32_t>(stereo.size()), 2, kWavSampleFormatFloat32));

    // Puts the fallback in the cache before the import, so that the end of the test can tell
    // whether the import replaced it.
    ASSERT_TRUE(PrepareActiveMetronomeClick(Choose("USER", "Hand Clap.take")));  // the fallback, cached
    const std::string missing_key = BuildMetronomeClickCacheKey(Choose("USER", "Hand Clap.take"));

    std::string name, error;
    ASSERT_TRUE(ImportUserMetronomeClick(source.string(), &name, &error)) << error;
    EXPECT_EQ(name, "Hand Clap.take");
    // The stored file has a fixed name whatever the source is called; the source's name survives
    // only in the returned name.
    EXPECT_EQ(GetUserMetronomeClickPath(), app.folder() / "samples" / "MetronomeUser.wav");

    int out_frames = 0, channels = 0, rate = 0;
    const std::vector<float> written =
        LoadAudioFile(GetUserMetronomeClickPath().string(), out_frames, channels, rate);
    ASSERT_EQ(channels, 1);
    EXPECT_EQ(rate, 44100);
    ASSERT_EQ(out_frames, 4410);
    EXPECT_NEAR(written[0], 0.375f, 1e-4);
    EXPECT_NEAR(written[4410 - 266], 0.375f, 1e-4);  // before the 265-sample fade
    // The fade covers the last 265 samples. Its first, index 4145, is already scaled by 264/265,
    // to about 0.3736, and its last is scaled by zero.
    EXPECT_NEAR(written[4410 - 265], 0.375f * (1.0f - 1.0f / 265.0f), 1e-4);
    EXPECT_EQ(written.back(), 0.0f);

    // The key now names the file, and the import emptied the cache: the new click is what plays.
    const std::string key = BuildMetronomeClickCacheKey(Choose("USER", "Hand Clap.take"));
    EXPECT_NE(key, missing_key);
    EXPECT_NE(key.find("|size="), std::string::npos);
    EXPECT_NE(key.find("|mtime="), std::string::npos);
    std::string prepare_error = "stale";
    ASSERT_TRUE(PrepareActiveMetronomeClick(Choose("USER", "Hand Clap.take"), prepare_error));
    // An empty message shows that the user file itself was loaded, since the fallback would also
    // return true.
    EXPECT_EQ(prepare_error, "");
    std::vector<float> click;
    ASSERT_TRUE(TryGetPreparedMetronomeClick(&click));
    EXPECT_EQ(click.size(), 4410u);
}

TEST(ClickImport, UnreadableSourcesAreRefusedAndLoseNothing) {
    TempAppData app;
    const fs::path junk = app.base() / "notes.wav";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // import reads it.
    std::ofstream(junk) << "not audio";
    std::string error;
    EXPECT_FALSE(ImportUserMetronomeClick(junk.string(), nullptr, &error));
    EXPECT_EQ(error, "No se pudo leer el archivo de claqueta.");
    EXPECT_FALSE(ImportUserMetronomeClick((app.base() / "absent.flac").string(), nullptr, &error));
    // Neither failed import may leave a file at the user click path.
    EXPECT_FALSE(fs::exists(GetUserMetronomeClickPath()));

    std::vector<float> samples;
    EXPECT_FALSE(LoadExternalMetronomeClick(junk, &samples, nullptr, &error));
    EXPECT_EQ(error, "No se pudo leer la claqueta externa seleccionada.");
    // Without a place to put the samples the call fails with its own message, different from the
    // one for an unreadable file.
    EXPECT_FALSE(LoadExternalMetronomeClick(junk, nullptr, nullptr, &error));
    EXPECT_EQ(error, "No se pudo cargar la claqueta externa.");
}

TEST(ClickDecoder, ReadsChunksInAnyOrderAndSkipsPadBytes) {
    // An odd-sized data chunk (two mono samples and a stray byte) before the format chunk.
    std::string data = Pcm({16384, -16384});
    // The body is now five bytes, so Chunk adds a pad byte, as it does for "abc". A decoder that
    // did not step over the padding would read the next chunk id one byte too early.
    data.push_back('\x7f');
    const Decoded d = Decode(Riff(Chunk("data", data) + Chunk("LIST", "abc") + Fmt(1, 1, 22050, 16)));
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.rate, 22050);
    // Samples are divided by 32768, so 16384 becomes 0.5; the stray byte is no whole sample and is
    // dropped.
    EXPECT_EQ(d.samples, (std::vector<float>{0.5f, -0.5f}));

    const Decoded stereo =
        Decode(Riff(Fmt(1, 2, 44100, 16) + Chunk("data", Pcm({16384, 0, -32768, -32768}))));
    ASSERT_TRUE(stereo.ok);
    // Each frame is averaged: (0.5 + 0) / 2 = 0.25 and (-1 - 1) / 2 = -1.
    EXPECT_EQ(stereo.samples, (std::vector<float>{0.25f, -1.0f}));
}

TEST(ClickDecoder, RefusesWhatIsNotA16BitPcmWav) {
    const std::string padding = Chunk("JUNK", std::string(16, '\0'));
    struct Case {
        std::string bytes;
        const char* error;
    };
    // In turn: too short for a header, wrong magic, 8 bits, a format other than 1, empty data, and
    // data shorter than one frame. In the last case a stereo frame needs four bytes and "ab" has
    // two. Empty data gives the same message as a wrong format.
    const Case cases[] = {
        {"RIFF", "La claqueta interna no contiene un WAV válido."},
        {"RIFX" + std::string(40, '\0'), "La claqueta interna no tiene cabecera WAV RIFF."},
        {Riff(Fmt(1, 1, 44100, 8) + Chunk("data", std::string(16, '\1'))),
         "La claqueta interna no usa PCM 16-bit compatible."},
        {Riff(Fmt(3, 1, 44100, 16) + Chunk("data", std::string(16, '\1'))),
         "La claqueta interna no usa PCM 16-bit compatible."},
        {Riff(Fmt(1, 1, 44100, 16) + Chunk("data", "") + padding),
         "La claqueta interna no usa PCM 16-bit compatible."},
        {Riff(Fmt(1, 2, 44100, 16) + Chunk("data", "ab") + padding),
         "La claqueta interna no contiene audio útil."},
    };
    for (const Case& c : cases) {
        const Decoded d = Decode(c.bytes);
        EXPECT_FALSE(d.ok);
        EXPECT_EQ(d.error, c.error);
    }
}

TEST(ClickShaping, ResamplingAndFadesFollowTheirCounts) {
    std::vector<float> ramp(11249);
    // Each value equals its own index, so a resampled value shows the source position it was read
    // from.
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
    const std::vector<float> half = ResampleClickLinear(ramp, 44100, 22050);
    ASSERT_EQ(half.size(), 5624u);  // 5624.5 rounds to even
    EXPECT_EQ(half[100], 200.0f);
    EXPECT_EQ(ResampleClickLinear(ramp, 44100, 44100), ramp);
    EXPECT_TRUE(ResampleClickLinear({}, 44100, 48000).empty());
    EXPECT_TRUE(ResampleClickLinear(ramp, 0, 48000).empty());
    const std::vector<float> up = ResampleClickLinear({0.0f, 1.0f}, 1, 4);
    // Each output step is a quarter of a source sample. Positions 1.25 to 1.75 lie past the last
    // sample and repeat it.
    EXPECT_EQ(up, (std::vector<float>{0.0f, 0.25f, 0.5f, 0.75f, 1.0f, 1.0f, 1.0f, 1.0f}));

    std::vector<float> ones(1000, 1.0f);
    // A requested length of zero still gives the short fade: 0.006 * 44100 = 264.6, rounded to
    // 265.
    ApplyClickFadeOut(ones, 0.0f);  // 0.006 s: 265 samples
    EXPECT_EQ(ones[1000 - 266], 1.0f);
    EXPECT_FLOAT_EQ(ones[1000 - 265], 1.0f - 1.0f / 265.0f);
    EXPECT_EQ(ones.back(), 0.0f);

    std::vector<float> peak{0.25f, -0.5f};
    NormalizeClickPeak(peak, 2.0f);  // the target is clamped to 1
    // The peak is taken by magnitude, here 0.5, so the gain is 1 / 0.5 = 2 and the signs stay.
    EXPECT_EQ(peak, (std::vector<float>{0.5f, -1.0f}));
    std::vector<float> quiet{1e-7f};
    NormalizeClickPeak(quiet, 1.0f);
    // A nearly silent click is left as it is instead of being raised by a factor of ten million.
    EXPECT_EQ(quiet[0], 1e-7f);
}
