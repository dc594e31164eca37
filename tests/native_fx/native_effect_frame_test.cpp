// What the nine built-in effects share: identity, parameter rules, tempo rules, the processing frame
// and the state text files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "native_fx/native_effects.h"
#include "native_fx_test_support.h"

using native_fx_test::Make;

namespace {

// What one effect must answer. The count is the number of parameters, so it is also the first
// index that must be refused and the number of value lines in the state text.
struct Identity {
    const wchar_t* id;
    const wchar_t* name;
    const char* tag;
    int count;
};

// The tags are the first line of saved state files, and loading refuses a file whose tag differs.
// Changing one here and in the effect would make files saved earlier unreadable.
const Identity kIdentities[] = {
    {L"native:filter", L"Filter", "QV_NATIVE_FILTER_V1", 4},
    {L"native:reverb", L"Reverb", "QV_NATIVE_REVERB_V1", 9},
    {L"native:delay", L"Delay", "QV_NATIVE_DELAY_V1", 9},
    {L"native:eq", L"EQ", "QV_NATIVE_EQ_V1", 8},
    {L"native:phaser", L"Phaser", "QV_NATIVE_PHASER_V1", 6},
    {L"native:chorus", L"Chorus", "QV_NATIVE_CHORUS_V1", 6},
    {L"native:flanger", L"Flanger", "QV_NATIVE_FLANGER_V1", 6},
    {L"native:gain", L"Gain", "QV_NATIVE_GAIN_V1", 1},
    {L"native:compressor", L"Compressor", "QV_NATIVE_COMPRESSOR_V1", 7},
};

// The process id in the name keeps test programs that run at the same time from overwriting each
// other's files. Within one process, the same name gives the same path.
std::string TempFile(const std::string& name) {
    return (std::filesystem::temp_directory_path() / ("qv_native_fx_" + std::to_string(::getpid()) + "_" + name))
        .string();
}

// Binary mode keeps line endings as they are on disk, which the byte comparisons need. A file that
// cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces earlier content. The stream closes on return, so the bytes are in the file before the
// effect under test opens it.
void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Takes the state without a file. Since the text has a line for each parameter, comparing two of
// these strings compares the whole set of settings at once.
std::string StateText(IPlugin& effect) {
    std::ostringstream out;
    EXPECT_TRUE(effect.writeState(out));
    return out.str();
}

}  // namespace

TEST(NativeEffectFrame, EachIdentityAnswersItsIdNameKindAndCommonAnswers) {
    for (const Identity& row : kIdentities) {
        auto effect = Make(row.id, 48000, 128);
        ASSERT_TRUE(effect);
        SCOPED_TRACE(row.tag);
        EXPECT_EQ(effect->getPath(), row.id);
        EXPECT_EQ(effect->getSourcePath(), row.id);
        EXPECT_EQ(effect->getName(), row.name);
        EXPECT_EQ(effect->getType(), PluginType::NATIVE);
        EXPECT_TRUE(effect->isLoaded());
        EXPECT_TRUE(effect->isTransportPlaying());
        EXPECT_TRUE(effect->isEffect());
        EXPECT_FALSE(effect->isInstrument());
        EXPECT_EQ(effect->getNumChannels(), 2);
        EXPECT_EQ(effect->getSampleRate(), 48000);
        EXPECT_EQ(effect->getBlockSize(), 128);
        // The general parameter call is refused even for a valid index and value; native effects
        // are set through setNativeParameter.
        EXPECT_FALSE(effect->setParameter(0, 0.5));
        EXPECT_TRUE(effect->load(row.id));
        // The id must match exactly: one trailing space is enough for a refusal.
        EXPECT_FALSE(effect->load(std::wstring(row.id) + L" "));
        EXPECT_TRUE(effect->stopTransport());
        EXPECT_FALSE(effect->isTransportPlaying());
        // Unloading clears the loaded flag but keeps the settings, so the state text can still be
        // written afterwards.
        effect->unload();
        EXPECT_FALSE(effect->isLoaded());
        // The state text has the tag and one line per parameter.
        const std::string text = StateText(*effect);
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test.
        EXPECT_EQ(text.rfind(std::string(row.tag) + "\n", 0), 0u);
        // The tag line adds one to the parameter count, and the last value also ends in a line
        // feed.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), row.count + 1);
    }
    // Ids are case-sensitive: a capital G names no effect, and the factory returns null.
    EXPECT_FALSE(native_fx::CreateNativeEffect(nullptr, L"native:Gain", 48000, 64));
}

// Each pair is made back to back and compared by difference, because effects created by earlier
// tests in this process may already have used up lower numbers.
TEST(NativeEffectFrame, InstanceIdsCountPerClass) {
    auto a = Make(L"native:chorus");
    auto b = Make(L"native:chorus");
    auto c = Make(L"native:flanger");
    auto d = Make(L"native:flanger");
    EXPECT_EQ(b->getNativeInstanceId(), a->getNativeInstanceId() + 1);
    EXPECT_EQ(d->getNativeInstanceId(), c->getNativeInstanceId() + 1);
    EXPECT_GE(a->getNativeInstanceId(), 1u);
}

// A finite value outside the range is accepted and stored at the nearest bound, while a bad index
// or a value that is not finite is refused.
TEST(NativeEffectFrame, ParametersAreCheckedClampedAndRounded) {
    struct Case {
        const wchar_t* id;
        int rate;
        int index;
        double value;
        double stored;
    };
    // Whole-number settings do not all convert alike: the filter type 1.9 is cut to 1, whereas the
    // reverb quality 1.5 is rounded to 2. The upper frequency bound is 20000 Hz or 0.45 of the
    // sample rate, whichever is lower, so 32000 Hz gives 14400. The delay feedback is held as a
    // float, hence the bound 0.95f widened to double.
    const Case cases[] = {
        {L"native:filter", 48000, 0, 1.9, 1.0},
        {L"native:filter", 48000, 1, 30000.0, 20000.0},
        {L"native:filter", 32000, 1, 20000.0, 0.45 * 32000},
        {L"native:filter", 48000, 2, -3.0, 0.0},
        {L"native:reverb", 48000, 8, 1.5, 2.0},
        {L"native:reverb", 48000, 8, 0.4, 0.0},
        {L"native:reverb", 48000, 0, 99.0, 30.0},
        {L"native:delay", 48000, 1, 0.4, 0.0},
        {L"native:delay", 48000, 2, 25.0, 17.0},  // sync on by default: a division index
        {L"native:delay", 48000, 4, 0.99, static_cast<double>(0.95f)},
        {L"native:eq", 44100, 5, 20000.0, 0.45 * 44100},
        {L"native:eq", 44100, 1, -40.0, -18.0},
        {L"native:phaser", 48000, 3, -1.0, -0.85},
        {L"native:chorus", 48000, 2, 1.0, 5.0},
        {L"native:flanger", 48000, 0, 11.0, 10.0},
        {L"native:gain", 48000, 0, 30.0, 24.0},
        {L"native:gain", 48000, 0, 1e9, 24.0},
        {L"native:compressor", 48000, 1, 0.0, 1.0},
    };
    for (const Case& c : cases) {
        // The rate is part of the case because the frequency bounds depend on it.
        auto effect = Make(c.id, c.rate);
        SCOPED_TRACE(testing::Message() << c.index << " " << c.value);
        EXPECT_TRUE(effect->setNativeParameter(c.index, c.value));
        EXPECT_DOUBLE_EQ(effect->getNativeParameter(c.index), c.stored);
    }
    for (const Identity& row : kIdentities) {
        auto effect = Make(row.id);
        // The text taken before the refused calls shows that none of them touched a setting, not
        // even one other than the parameter addressed.
        const std::string before = StateText(*effect);
        EXPECT_FALSE(effect->setNativeParameter(-1, 0.5));
        EXPECT_FALSE(effect->setNativeParameter(row.count, 0.5));
        EXPECT_FALSE(effect->setNativeParameter(0, std::numeric_limits<double>::quiet_NaN()));
        EXPECT_FALSE(effect->setNativeParameter(0, std::numeric_limits<double>::infinity()));
        EXPECT_EQ(StateText(*effect), before);
        // Reading one past the last parameter gives 0 instead of failing, so a caller cannot tell
        // a wrong index from a stored zero.
        EXPECT_DOUBLE_EQ(effect->getNativeParameter(row.count), 0.0);
    }
}

// At the default 120 BPM a quarter note is 60000 / 120 = 500 ms, which links division 6 to the
// free time. Switching the sync mode rewrites both times, because the same parameters hold a
// division index in one mode and milliseconds in the other.
TEST(NativeEffectFrame, DelayTimesFollowTheSyncModeAndConvertWhenItChanges) {
    auto delay = Make(L"native:delay", 48000);
    EXPECT_DOUBLE_EQ(delay->getNativeParameter(2), 6.0);
    ASSERT_TRUE(delay->setNativeParameter(1, 0.0));  // sync off: the quarter note becomes 500 ms
    EXPECT_DOUBLE_EQ(delay->getNativeParameter(2), 500.0);
    EXPECT_DOUBLE_EQ(delay->getNativeParameter(3), 500.0);
    // Free times are held between 1 and 9000 ms.
    ASSERT_TRUE(delay->setNativeParameter(2, 0.0));
    EXPECT_DOUBLE_EQ(delay->getNativeParameter(2), 1.0);
    ASSERT_TRUE(delay->setNativeParameter(2, 20000.0));
    EXPECT_DOUBLE_EQ(delay->getNativeParameter(2), 9000.0);
    ASSERT_TRUE(delay->setNativeParameter(2, 270.0));
    // An eighth at 120 BPM lasts 250 ms, 20 ms away from the left time. The right time is still
    // 500 ms and returns to the quarter, index 6, so the two sides convert separately.
    ASSERT_TRUE(delay->setNativeParameter(1, 1.0));  // the closest division to 270 ms is the eighth
    EXPECT_DOUBLE_EQ(delay->getNativeParameter(2), 9.0);
    EXPECT_DOUBLE_EQ(delay->getNativeParameter(3), 6.0);
}

// The delay refuses 0 but clamps other tempos to 40 to 400, the gain refuses 0, and the EQ, filter
// and reverb store zero or negative tempos as given. Infinity and NaN are refused in the rows that
// try them, and a refusal leaves the default of 120.
TEST(NativeEffectFrame, TempoRulesDifferByEffect) {
    struct Case {
        const wchar_t* id;
        double bpm;
        bool accepted;
        double tempo_after;
    };
    const Case cases[] = {
        {L"native:delay", 0.0, false, 120.0},   {L"native:delay", 500.0, true, 400.0},
        {L"native:delay", 10.0, true, 40.0},    {L"native:eq", 0.0, true, 0.0},
        {L"native:eq", -5.0, true, -5.0},       {L"native:eq", INFINITY, false, 120.0},
        {L"native:filter", 0.0, true, 0.0},     {L"native:reverb", -1.0, true, -1.0},
        {L"native:gain", 0.0, false, 120.0},    {L"native:phaser", 90.0, true, 90.0},
        {L"native:compressor", NAN, false, 120.0},
    };
    for (const Case& c : cases) {
        auto effect = Make(c.id);
        SCOPED_TRACE(c.bpm);
        EXPECT_EQ(effect->setTempo(c.bpm), c.accepted);
        if (std::isnan(c.tempo_after)) continue;
        EXPECT_DOUBLE_EQ(effect->getTempo(), c.tempo_after);
    }
}

// Null is the answer to missing buffers, no input channels, no frames or more frames than the
// block size of 64.
TEST(NativeEffectFrame, ProcessingRefusesUnusableInputAndFeedsMonoToBothSides) {
    auto gain = Make(L"native:gain", 48000, 64);
    std::vector<float> a(64, 0.5f), b(64, -0.25f);
    float* both[2] = {a.data(), b.data()};
    float* second_missing[2] = {a.data(), nullptr};
    EXPECT_EQ(gain->processChunk(nullptr, 2, 2, 64), nullptr);
    EXPECT_EQ(gain->processChunk(both, 0, 2, 64), nullptr);
    EXPECT_EQ(gain->processChunk(both, 2, 2, 0), nullptr);
    EXPECT_EQ(gain->processChunk(both, 2, 2, 65), nullptr);
    // The same pointer pair fails as stereo and passes as mono below, so the second pointer
    // matters only when two input channels are announced.
    EXPECT_EQ(gain->processChunk(second_missing, 2, 2, 64), nullptr);
    float** mono = gain->processChunk(second_missing, 1, 2, 64);
    ASSERT_NE(mono, nullptr);
    // The default gain is 0 dB, so the left input must appear unchanged on both sides.
    EXPECT_FLOAT_EQ(mono[0][10], 0.5f);
    EXPECT_FLOAT_EQ(mono[1][10], 0.5f);
    EXPECT_FLOAT_EQ(a[10], 0.5f) << "inputs are never written";
    // The effects whose designs need an audio rate refuse 800 Hz; gain, delay and reverb run.
    for (const Identity& row : kIdentities) {
        auto effect = Make(row.id, 800, 64);
        const std::wstring id = row.id;
        // At 800 Hz the bound of 0.45 times the rate is only 360 Hz. The refusal comes from
        // processChunk; creating the effect still works.
        const bool runs = id == L"native:gain" || id == L"native:delay" || id == L"native:reverb";
        EXPECT_EQ(effect->processChunk(both, 2, 2, 64) != nullptr, runs) << row.tag;
    }
}

// The expected texts fix the number format. Seventeen significant digits are written, so the float
// 0.4 shows its exact neighbour 0.40000000596046448, while the compressor's attack, held as a
// double, shows 0.10000000000000001.
TEST(NativeEffectStateText, FilesAreByteExact) {
    auto gain = Make(L"native:gain");
    const std::string path = TempFile("gain.txt");
    ASSERT_TRUE(gain->SaveChunk(path.c_str()));
    EXPECT_EQ(ReadFile(path), "QV_NATIVE_GAIN_V1\n0\n");

    auto delay = Make(L"native:delay");
    ASSERT_TRUE(delay->SaveChunk(path.c_str()));
    EXPECT_EQ(ReadFile(path),
              "QV_NATIVE_DELAY_V1\n0\n1\n6\n6\n0.40000000596046448\n0.30000001192092896\n1\n80\n14000\n");

    auto filter = Make(L"native:filter");
    ASSERT_TRUE(filter->setNativeParameter(0, 2.0));
    ASSERT_TRUE(filter->SaveChunk(path.c_str()));
    EXPECT_EQ(ReadFile(path), "QV_NATIVE_FILTER_V1\n2\n3200\n0.34999999403953552\n1\n");

    auto compressor = Make(L"native:compressor");
    // An attack of 0.0001 is below the range and is saved as the lower bound of 0.1; the file
    // holds the stored value, not the requested one.
    ASSERT_TRUE(compressor->setNativeParameter(2, 0.0001));
    ASSERT_TRUE(compressor->setNativeParameter(0, -7.25));
    ASSERT_TRUE(compressor->SaveChunk(path.c_str()));
    EXPECT_EQ(ReadFile(path), "QV_NATIVE_COMPRESSOR_V1\n-7.25\n3\n0.10000000000000001\n120\n6\n0\n1\n");

    // A null path and a folder that does not exist both report false.
    EXPECT_FALSE(gain->SaveChunk(nullptr));
    EXPECT_FALSE(gain->SaveChunk("/nonexistent-folder/x/state.txt"));
    std::remove(path.c_str());
}

TEST(NativeEffectStateText, EveryEffectReadsBackWhatItWrote) {
    const std::string path = TempFile("roundtrip.txt");
    for (const Identity& row : kIdentities) {
        SCOPED_TRACE(row.tag);
        auto source = Make(row.id);
        auto target = Make(row.id);
        // Odd values inside each range: 0.37 of the way from the default towards a bound.
        for (int i = 0; i < row.count; ++i) {
            // The added constant moves defaults of zero too: the gain goes from 0 to 0.123456789
            // dB. A result outside the range is clamped by the setter, so the source still holds
            // valid values.
            source->setNativeParameter(i, source->getNativeParameter(i) * 1.37 + 0.123456789);
        }
        ASSERT_TRUE(source->SaveChunk(path.c_str()));
        target->LoadChunk(path.c_str());
        for (int i = 0; i < row.count; ++i) {
            // Compared without a tolerance on purpose: the digits in the file must be enough to
            // restore the same number to the last bit.
            EXPECT_EQ(target->getNativeParameter(i), source->getNativeParameter(i)) << i;
        }
        EXPECT_EQ(StateText(*target), StateText(*source));
    }
    std::remove(path.c_str());
}

TEST(NativeEffectStateText, BadFilesLeaveTheEffectUnchangedAndRangesStillClamp) {
    const std::string path = TempFile("bad.txt");
    struct Case {
        const char* text;
        bool applied;
        double compressor_threshold;
    };
    // Text after the last value is ignored and a missing final line feed is accepted, but a
    // carriage return after the tag, a missing value, a word, nan, a number too large for a double
    // or another effect's tag rejects the file. A readable value outside the range is clamped, -99
    // to -60.
    const Case cases[] = {
        {"QV_NATIVE_COMPRESSOR_V1\n-30\n3\n10\n120\n6\n0\n1\n", true, -30.0},
        {"QV_NATIVE_COMPRESSOR_V1\n-30\n3\n10\n120\n6\n0\n1", true, -30.0},  // no last line feed
        {"QV_NATIVE_COMPRESSOR_V1\n-99\n3\n10\n120\n6\n0\n1\ntrailing words\n", true, -60.0},
        {"QV_NATIVE_COMPRESSOR_V1\r\n-30\n3\n10\n120\n6\n0\n1\n", false, -18.0},
        {"QV_NATIVE_COMPRESSOR_V1\n-30\n3\n10\n120\n6\n0\n", false, -18.0},
        {"QV_NATIVE_COMPRESSOR_V1\n-30\nnan\n10\n120\n6\n0\n1\n", false, -18.0},
        {"QV_NATIVE_COMPRESSOR_V1\n-30\n1e999\n10\n120\n6\n0\n1\n", false, -18.0},
        {"QV_NATIVE_COMPRESSOR_V1\n-30\nthree\n10\n120\n6\n0\n1\n", false, -18.0},
        {"QV_NATIVE_GAIN_V1\n-30\n3\n10\n120\n6\n0\n1\n", false, -18.0},
        {"", false, -18.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto compressor = Make(L"native:compressor");
        WriteFile(path, c.text);
        compressor->LoadChunk(path.c_str());
        // In the rejected rows with a bad ratio, the threshold of -30 was readable and came first,
        // yet the default -18 must remain. The loader therefore has to check the complete file
        // before it applies a value.
        EXPECT_DOUBLE_EQ(compressor->getNativeParameter(0), c.compressor_threshold);
        EXPECT_DOUBLE_EQ(compressor->getNativeParameter(1), 3.0);
    }
    auto compressor = Make(L"native:compressor");
    // Neither a null path nor a missing file may disturb the defaults.
    compressor->LoadChunk(nullptr);
    compressor->LoadChunk(TempFile("missing.txt").c_str());
    EXPECT_DOUBLE_EQ(compressor->getNativeParameter(0), -18.0);
    // The delay's file applies the sync mode before the times it clamps.
    auto delay = Make(L"native:delay");
    // With sync still on, 350 and 25 would be taken as division indexes and clamped to 17. They
    // survive as milliseconds because the 0 in the sync line takes effect first.
    WriteFile(path, "QV_NATIVE_DELAY_V1\n2\n0\n350\n25\n0.5\n0.5\n1\n80\n14000\n");
    delay->LoadChunk(path.c_str());
    EXPECT_DOUBLE_EQ(delay->getNativeParameter(1), 0.0);
    EXPECT_DOUBLE_EQ(delay->getNativeParameter(2), 350.0);
    EXPECT_DOUBLE_EQ(delay->getNativeParameter(3), 25.0);
    std::remove(path.c_str());
}
