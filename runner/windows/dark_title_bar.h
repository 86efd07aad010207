#pragma once

namespace kenvor::runner {

// Writes to the console of the process that started the program, when there
// is one (a GUI program has no console of its own).
void attachParentConsole();

// Gives every top-level window of the program a dark system title bar while
// Windows' app mode is dark ("AppsUseLightTheme" = 0), now and whenever the
// setting changes.
void followSystemTitleBarTheme();

}  // namespace kenvor::runner
