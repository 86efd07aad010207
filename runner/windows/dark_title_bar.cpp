#include "runner/windows/dark_title_bar.h"

// windows.h comes first: dwmapi.h builds on its types.
// clang-format off
#include <windows.h>
#include <dwmapi.h>
// clang-format on

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QWindow>
#include <cstdio>
#include <optional>

namespace kenvor::runner {

namespace {

// DWMWA_USE_IMMERSIVE_DARK_MODE in Windows 10 20H1 and later.
constexpr DWORD kImmersiveDarkMode = 20;

// "AppsUseLightTheme" of the current user, when it can be read.
std::optional<DWORD> appsUseLightTheme() {
    DWORD value = 0;
    DWORD size = sizeof(value);
    const LSTATUS status = RegGetValueW(
        HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
        L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &value, &size);
    if (status != ERROR_SUCCESS)
        return std::nullopt;
    return value;
}

// Dark exactly when the app mode is dark; a missing value changes nothing.
void applyTitleBarTheme(HWND window) {
    const std::optional<DWORD> light = appsUseLightTheme();
    if (!light)
        return;
    const BOOL dark = *light == 0 ? TRUE : FALSE;
    DwmSetWindowAttribute(window, kImmersiveDarkMode, &dark, sizeof(dark));
}

void applyToAllWindows() {
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        if (window->handle())
            applyTitleBarTheme(reinterpret_cast<HWND>(window->winId()));
    }
}

// Applies the theme to each window as it is created and again when the
// desktop window manager's colours or the system settings change.
class TitleBarThemeFilter : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType != "windows_generic_MSG")
            return false;
        const MSG* msg = static_cast<const MSG*>(message);
        switch (msg->message) {
            case WM_CREATE:
                applyTitleBarTheme(msg->hwnd);
                break;
            case WM_DWMCOLORIZATIONCOLORCHANGED:
            case WM_SETTINGCHANGE:
                applyToAllWindows();
                break;
            default:
                break;
        }
        return false;
    }
};

}  // namespace

void attachParentConsole() {
    if (AttachConsole(ATTACH_PARENT_PROCESS) || (IsDebuggerPresent() && AllocConsole())) {
        FILE* stream = nullptr;
        freopen_s(&stream, "CONOUT$", "w", stdout);
        freopen_s(&stream, "CONOUT$", "w", stderr);
    }
}

void followSystemTitleBarTheme() {
    // The filter is installed once the application object exists.
    static TitleBarThemeFilter filter;
    qAddPreRoutine([] { QCoreApplication::instance()->installNativeEventFilter(&filter); });
}

}  // namespace kenvor::runner
