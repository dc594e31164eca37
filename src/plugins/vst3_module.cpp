// Loading and unloading of VST 3 modules through dlopen. User-interface thread.
#include "plugins/vst3_module.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

namespace {

using ModuleEntryFn = bool (*)(void*);
using ModuleExitFn = bool (*)();
using GetFactoryFn = vst3::IPluginFactory* (*)();

// Reads text from a fixed-size field that has no terminator when it is completely full: "ABCD" in
// a field of 4 gives all four characters and reads no further.
std::string FixedText(const char* text, size_t capacity) {
    size_t n = 0;
    while (n < capacity && text[n] != '\0') ++n;
    return std::string(text, n);
}

}  // namespace

std::string Vst3BinaryPath(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path p(path);
    // A path that is not a directory, or cannot be examined, is returned unchanged, so dlopen
    // reports what is wrong with it.
    if (!fs::is_directory(p, ec)) return path;
    fs::path bundle = p;
    // A trailing slash leaves the filename empty. "/x/Synth.vst3/" becomes "/x/Synth.vst3", whose
    // stem leads to Contents/x86_64-linux/Synth.so.
    if (!bundle.has_filename()) bundle = bundle.parent_path();
    const fs::path binary = bundle / "Contents" / "x86_64-linux" / (bundle.stem().string() + ".so");
    return fs::is_regular_file(binary, ec) ? binary.string() : std::string();
}

std::shared_ptr<Vst3Module> Vst3Module::Load(const std::string& path, std::string& error) {
    const std::string binary = Vst3BinaryPath(path);
    if (binary.empty()) {
        error = "no x86_64-linux binary in the bundle";
        return nullptr;
    }
    // Owned from here on, so every early return below runs the destructor, which undoes just the
    // steps that were reached.
    std::shared_ptr<Vst3Module> module(new Vst3Module());
    module->handle_ = dlopen(binary.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (module->handle_ == nullptr) {
        const char* text = dlerror();
        error = text != nullptr ? text : "dlopen failed";
        return nullptr;
    }
    auto entry = reinterpret_cast<ModuleEntryFn>(dlsym(module->handle_, "ModuleEntry"));
    auto exit_fn = reinterpret_cast<ModuleExitFn>(dlsym(module->handle_, "ModuleExit"));
    auto get_factory = reinterpret_cast<GetFactoryFn>(dlsym(module->handle_, "GetPluginFactory"));
    if (entry == nullptr || exit_fn == nullptr || get_factory == nullptr) {
        error = "missing ModuleEntry, ModuleExit or GetPluginFactory";
        return nullptr;
    }
    if (!entry(module->handle_)) {
        error = "ModuleEntry failed";
        return nullptr;
    }
    // Set only after ModuleEntry succeeded, since the destructor calls ModuleExit on the strength
    // of it.
    module->entered_ = true;
    module->factory_ = get_factory();
    if (module->factory_ == nullptr) {
        error = "GetPluginFactory returned null";
        return nullptr;
    }
    const int32_t count = module->factory_->countClasses();
    for (int32_t i = 0; i < count; ++i) {
        vst3::PClassInfo info{};
        // A class whose info cannot be read is skipped, so classes_ may be shorter than count and
        // its indexes may differ from the factory's.
        if (module->factory_->getClassInfo(i, &info) != vst3::kResultOk) continue;
        Vst3ClassInfo c;
        std::memcpy(c.cid, info.cid, sizeof(c.cid));
        c.category = FixedText(info.category, sizeof(info.category));
        c.name = FixedText(info.name, sizeof(info.name));
        module->classes_.push_back(std::move(c));
    }
    return module;
}

Vst3Module::~Vst3Module() {
    // The order matters: the factory's code lies in the module, so it is released first, then
    // ModuleExit runs, and only then may dlclose unmap the library.
    if (factory_ != nullptr) factory_->release();
    if (entered_ && handle_ != nullptr) {
        if (auto exit_fn = reinterpret_cast<ModuleExitFn>(dlsym(handle_, "ModuleExit"))) exit_fn();
    }
    if (handle_ != nullptr) dlclose(handle_);
}
