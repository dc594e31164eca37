// Loading ffmpeg's libraries on first use. Capture thread (any thread may call).
#include "video/ffmpeg_library.h"

#include <mutex>

#include "platform/shared_library.h"

namespace {

#define QV_SONAME(base, major) base ".so." AV_STRINGIFY(major)

struct Loaded {
    SharedLibrary util, codec, format, scale, resample;
    FfmpegLibrary entries;
    bool complete = false;
};

bool Load(Loaded& l, std::string& error) {
    // The sonames of the headers this program was built against: their structures are the ones the
    // writer reads and fills in.
    if (!l.util.open({QV_SONAME("libavutil", LIBAVUTIL_VERSION_MAJOR)}, error) ||
        !l.codec.open({QV_SONAME("libavcodec", LIBAVCODEC_VERSION_MAJOR)}, error) ||
        !l.format.open({QV_SONAME("libavformat", LIBAVFORMAT_VERSION_MAJOR)}, error) ||
        !l.scale.open({QV_SONAME("libswscale", LIBSWSCALE_VERSION_MAJOR)}, error) ||
        !l.resample.open({QV_SONAME("libswresample", LIBSWRESAMPLE_VERSION_MAJOR)}, error)) {
        return false;
    }
#define QV_FFMPEG_RESOLVE(library, name) \
    if (!l.library.resolve(l.entries.name, #name, error)) return false;
    QV_FFMPEG_ENTRY_POINTS(QV_FFMPEG_RESOLVE)
#undef QV_FFMPEG_RESOLVE
    return true;
}

}  // namespace

const FfmpegLibrary* LoadFfmpegLibrary(std::string& error) {
    static std::mutex mutex;
    // Never destroyed: a capture thread may still be writing while static destruction runs.
    static Loaded* const loaded = new Loaded();
    std::lock_guard<std::mutex> lock(mutex);
    if (!loaded->complete) loaded->complete = Load(*loaded, error);
    return loaded->complete ? &loaded->entries : nullptr;
}
