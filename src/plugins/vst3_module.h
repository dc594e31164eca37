// Vst3Module: one loaded VST 3 module (a ".vst3" bundle or a bare shared object), its plug-in factory
// and the list of classes the factory offers. Loading and unloading follow the Linux calling order:
// dlopen, ModuleEntry, GetPluginFactory; on destruction the factory is released, ModuleExit is called
// and the library closed. User-interface thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "plugins/vst3_abi.h"

struct Vst3ClassInfo {
    char cid[16] = {};
    std::string category;
    std::string name;  // UTF-8, as the factory wrote it
};

class Vst3Module {
public:
    // Loads the module at `path` (UTF-8); null with `error` set when it cannot be loaded.
    static std::shared_ptr<Vst3Module> Load(const std::string& path, std::string& error);
    ~Vst3Module();

    Vst3Module(const Vst3Module&) = delete;
    Vst3Module& operator=(const Vst3Module&) = delete;

    vst3::IPluginFactory* factory() const { return factory_; }
    const std::vector<Vst3ClassInfo>& classInfos() const { return classes_; }

private:
    Vst3Module() = default;

    void* handle_ = nullptr;
    vst3::IPluginFactory* factory_ = nullptr;
    bool entered_ = false;
    std::vector<Vst3ClassInfo> classes_;
};

// The binary inside a bundle: <Name>.vst3/Contents/x86_64-linux/<Name>.so for a bundle directory, the
// path itself for a file; empty when a bundle lacks it.
std::string Vst3BinaryPath(const std::string& path);
