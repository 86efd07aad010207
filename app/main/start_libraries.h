#pragma once

#include <string>
#include <thread>
#include <vector>

namespace kenvor {

// Loads the Qt libraries behind the views' QML imports (Qt Quick Controls,
// Layouts, ...) on a thread of its own while the start goes on. The engine's
// type loader would load them itself, one after another, while the window
// waits for its types; when it asks, they are there. Joined when it goes.
// Does nothing but on Linux.
class StartLibraries {
public:
    StartLibraries();
    ~StartLibraries();
    StartLibraries(const StartLibraries&) = delete;
    StartLibraries& operator=(const StartLibraries&) = delete;

    // The libraries' file names, as the dynamic loader finds them.
    static std::vector<std::string> fileNames();

private:
    std::thread _loader;
};

}  // namespace kenvor
