// Libraries loaded on first use instead of at start-up (the stand-in for loading a system library
// by name and looking up its entry points): a library the program needs only for one feature costs
// nothing until that feature runs. Any thread; a loaded library stays loaded until the process ends.
#pragma once

#include <initializer_list>
#include <string>

class SharedLibrary {
public:
    // Opens the first of `names` that loads (sonames, such as "libavcodec.so.59"). Returns false with
    // `error` naming what was tried and why it failed.
    bool open(std::initializer_list<const char*> names, std::string& error);
    bool is_open() const { return handle_ != nullptr; }

    // Looks up `name` into `entry`; false (with `error` naming the symbol and the library) when the
    // library lacks it.
    template <typename Fn>
    bool resolve(Fn*& entry, const char* name, std::string& error) const {
        entry = reinterpret_cast<Fn*>(symbol_(name, error));
        return entry != nullptr;
    }

private:
    void* symbol_(const char* name, std::string& error) const;

    void* handle_ = nullptr;
    std::string name_;
};
