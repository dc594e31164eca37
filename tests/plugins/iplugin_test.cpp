// The plug-in interface's base answers and the slot holder's ownership of its plug-in.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "plugins/fake_plugin.h"
#include "foundation/ui_runtime.h"
#include "plugins/plugin_factory.h"

// The first tests build FakePlugin directly and read back what the plug-in base answers before
// anything is loaded. The holder tests then hand such a plug-in to a PluginFactory and watch its
// on_destroy callback to see which shared pointer releases it last. The final test replaces the
// user-interface hooks with a plain queue, lets the holder die, and only then runs the queued
// callbacks.
TEST(IPluginBase, FreshInstanceAnswersTheBaseValues) {
    FakePlugin plugin(nullptr, 48000.5, 512);
    EXPECT_EQ(plugin.getType(), PluginType::Unset);
    EXPECT_DOUBLE_EQ(plugin.tempo, 120.0);
    EXPECT_FALSE(plugin.isTransportPlaying());
    EXPECT_FALSE(plugin.isLoaded());
    EXPECT_EQ(plugin.getEditorParent().kind, 0);
    EXPECT_EQ(plugin.getEditorParent().window, nullptr);
    // The constructor takes the rate as a double; the fraction of 48000.5 is dropped, not rounded
    // up.
    EXPECT_EQ(plugin.sampleRate, 48000u);
    EXPECT_EQ(plugin.blockSize, 512);
    EXPECT_EQ(plugin.songInstanceId, 0u);
    EXPECT_EQ(plugin.getNativeInstanceId(), 0u);
    EXPECT_FALSE(plugin.isInstrument());
    EXPECT_FALSE(plugin.isEffect());
    // The base reports success but does not store the tempo, so the next line still reads 120.
    EXPECT_TRUE(plugin.startTransportWithTempo(90.0));
    EXPECT_DOUBLE_EQ(plugin.tempo, 120.0);
    std::string bytes;
    EXPECT_FALSE(plugin.CaptureProjectSnapshotBytes(bytes));
    EXPECT_FALSE(plugin.setParameter(0, 0.5));
    EXPECT_DOUBLE_EQ(plugin.getNativeParameter(3), 0.0);
}

// Converting a negative or NaN double to an unsigned integer is undefined in C++, so both have to
// be caught before the cast.
TEST(IPluginBase, UnusableSampleRateBecomesZeroInsteadOfWrapping) {
    FakePlugin negative(nullptr, -1.0, 64);
    FakePlugin not_a_number(nullptr, std::nan(""), 64);
    EXPECT_EQ(negative.sampleRate, 0u);
    EXPECT_EQ(not_a_number.sampleRate, 0u);
}

TEST(IPluginBase, EditorParentAndLoadedFlagAreStored) {
    FakePlugin plugin;
    int window = 0;
    plugin.setEditorParent(EditorParentHandle{1, &window});
    EXPECT_EQ(plugin.getEditorParent().kind, 1);
    EXPECT_EQ(plugin.getEditorParent().window, &window);
    plugin.setLoaded(true);
    EXPECT_TRUE(plugin.isLoaded());
}

TEST(PluginTypeName, NamesTheThreeKinds) {
    EXPECT_STREQ(PluginTypeName(PluginType::VST2), "VST2");
    EXPECT_STREQ(PluginTypeName(PluginType::VST3), "VST3");
    EXPECT_STREQ(PluginTypeName(PluginType::NATIVE), "NATIVE");
    // The name checks above would still pass if the enumerators were renumbered; this pins the
    // number itself.
    EXPECT_EQ(static_cast<int32_t>(PluginType::Unset), 3);
}

TEST(PluginFactory, EmptyHolderDefaults) {
    PluginFactory factory;
    EXPECT_FALSE(factory.hasPlugin());
    EXPECT_EQ(factory.getPlugin(), nullptr);
    EXPECT_FALSE(factory.isBypassed());
    EXPECT_FALSE(factory.keepRunning());
    EXPECT_EQ(factory.default_type(), PluginType::NATIVE);
    factory.setOwnerTrack(nullptr, 7);
    EXPECT_EQ(factory.owner_track_id(), 7);
}

TEST(PluginFactory, AReaderKeepsAReplacedPluginAliveUntilItLetsGo) {
    PluginFactory factory;
    bool first_destroyed = false;
    auto first = std::make_shared<FakePlugin>();
    first->on_destroy = [&] { first_destroyed = true; };
    factory.exchangePlugin(first);
    EXPECT_EQ(first->owner, &factory);

    std::shared_ptr<IPlugin> held_by_block = factory.getPlugin();
    // Drops the test's own reference, leaving the slot and held_by_block as owners.
    first.reset();
    // The exchange returns the previous plug-in, so resetting that result leaves held_by_block as
    // the last owner.
    std::shared_ptr<IPlugin> replaced = factory.exchangePlugin(std::make_shared<FakePlugin>());
    replaced.reset();
    EXPECT_FALSE(first_destroyed);
    held_by_block.reset();
    EXPECT_TRUE(first_destroyed);
}

TEST(PluginFactory, DestroyingTheHolderCleansUpAndReleasesThePlugin) {
    bool destroyed = false;
    int cleanups = 0;
    {
        PluginFactory factory;
        auto plugin = std::make_shared<FakePlugin>();
        plugin->on_destroy = [&] { destroyed = true; };
        // The shared pointer is moved into the slot next, so a raw pointer is kept to reach the
        // object while the slot owns it.
        FakePlugin* raw = plugin.get();
        factory.exchangePlugin(std::move(plugin));
        // The count is copied out during destruction because the object no longer exists when the
        // expectations run.
        raw->on_destroy = [&, raw] {
            cleanups = raw->cleanups;
            destroyed = true;
        };
    }
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(cleanups, 1);
}

namespace {

std::vector<UiCallback> g_ui_queue;
void QueueOnUi(UiCallback callback) { g_ui_queue.push_back(std::move(callback)); }
// Denying that any thread is the user-interface thread makes the holder post its work instead of
// running it at once.
bool NeverOnUi() { return false; }

}  // namespace

// Work the holder posts to the user-interface thread can still be queued when its track is deleted;
// it must then do nothing rather than reach into the freed holder (AddressSanitizer would report it).
TEST(PluginFactory, WorkPostedBeforeTheHolderWentDoesNothing) {
    g_ui_queue.clear();
    UiRuntimeHooks hooks;
    hooks.post = &QueueOnUi;
    hooks.isUiThread = &NeverOnUi;
    PublishUiRuntimeHooks(hooks);
    UiRuntimeContext context;
    context.published = true;
    SetUiRuntimeContext(context);

    bool destroyed = false;
    {
        PluginFactory factory;
        auto plugin = std::make_shared<FakePlugin>();
        plugin->on_destroy = [&] { destroyed = true; };
        factory.exchangePlugin(std::move(plugin));
        factory.createPlugin(PluginType::NATIVE, L"native:gain", 44100, 256, 0);
        factory.Show();
        factory.closeEditorForMove();
        factory.removePlugin();
    }
    // Guards the test itself: with nothing queued, the loop below would prove nothing.
    EXPECT_GE(g_ui_queue.size(), 3u);
    std::vector<UiCallback> work;
    // Swapping first means a callback that posts again adds to the emptied global queue, not to
    // the vector being iterated; the last expectation then checks that none did.
    work.swap(g_ui_queue);
    for (UiCallback& callback : work) callback();
    work.clear();  // the last reference a posted task held
    EXPECT_TRUE(destroyed);
    EXPECT_TRUE(g_ui_queue.empty());

    // The hooks are process-wide, so they come down before another test can post into this queue.
    ClearUiRuntimeContext();
    UnpublishUiRuntimeHooks();
}
