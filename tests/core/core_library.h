/*
 * Loads a core shared library by path with dlopen and resolves its four C exports into typed
 * function pointers, so tests call the library through the same symbols a client would. load
 * throws std::runtime_error if the library will not open or any export is absent, and
 * lastErrorText turns a null error pointer into "<null>".
 */
#pragma once

#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "core/core.h"

namespace kenvor::test {

// The four exports of a core library loaded by full path, looked up as the
// client looks them up.
struct CoreLibrary {
    decltype(&CoreStart) start = nullptr;
    decltype(&CoreStop) stop = nullptr;
    decltype(&CoreLastError) lastError = nullptr;
    decltype(&CoreVersion) version = nullptr;

    static CoreLibrary load(const std::string& path) {
        // RTLD_NOW binds every symbol at load time. The handle is never closed, so the library
        // stays loaded and a later load of the same path reuses it.
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            throw std::runtime_error(dlerror());
        }
        CoreLibrary core;
        core.start = reinterpret_cast<decltype(&CoreStart)>(dlsym(handle, "CoreStart"));
        core.stop = reinterpret_cast<decltype(&CoreStop)>(dlsym(handle, "CoreStop"));
        core.lastError = reinterpret_cast<decltype(&CoreLastError)>(dlsym(handle, "CoreLastError"));
        core.version = reinterpret_cast<decltype(&CoreVersion)>(dlsym(handle, "CoreVersion"));
        if (!core.start || !core.stop || !core.lastError || !core.version) {
            throw std::runtime_error("an export is missing from " + path);
        }
        return core;
    }

    std::string lastErrorText() const {
        const char* text = lastError();
        return text ? text : "<null>";
    }
};

}  // namespace kenvor::test
