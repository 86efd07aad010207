#pragma once

namespace kenvor {

// The desktop client's entry routine: prepares the process in a fixed order
// (application, device identity, single instance, window, window shell, state
// holders, root view) and runs the event loop. Returns the process's exit
// code: 0 after a normal end and for a second instance, which hands its
// arguments to the first and shows no window; 1 when the window cannot be
// created.
int runApp(int argc, char** argv);

}  // namespace kenvor
