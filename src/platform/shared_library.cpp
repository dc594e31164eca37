// Libraries loaded on first use through the dynamic loader. Any thread.
#include "platform/shared_library.h"

#include <dlfcn.h>

bool SharedLibrary::open(std::initializer_list<const char*> names, std::string& error) {
    if (handle_ != nullptr) return true;
    std::string tried;
    for (const char* name : names) {
        // Local: the library's symbols must not take the place of another copy the program or a
        // plug-in brings.
        handle_ = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
        if (handle_ != nullptr) {
            name_ = name;
            return true;
        }
        const char* reason = ::dlerror();
        if (!tried.empty()) tried += "; ";
        tried += reason != nullptr ? reason : name;
    }
    error = "cannot load " + tried;
    return false;
}

void* SharedLibrary::symbol_(const char* name, std::string& error) const {
    if (handle_ == nullptr) {
        error = std::string("no library for ") + name;
        return nullptr;
    }
    ::dlerror();
    void* entry = ::dlsym(handle_, name);
    if (entry == nullptr) error = std::string(name) + " is missing from " + name_;
    return entry;
}
