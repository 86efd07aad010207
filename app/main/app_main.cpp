#include "app/main/app_main.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QCursor>
#include <QDebug>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QScreen>
#include <QSet>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <memory>

#include "app/core/autostart.h"
#include "app/core/config.h"
#include "app/core/detached.h"
#include "app/core/window_shell.h"
#include "app/main/desktop_state.h"
#include "app/main/font_formats.h"
#include "app/main/gate.h"
#include "app/main/single_instance.h"
#include "app/main/start_heap.h"
#include "app/main/start_libraries.h"
#include "app/platform/render_node.h"
#include "app/screens/update_flow.h"
#include "app/state/app_state.h"

namespace kenvor {

namespace {

const QSize kWindowSize(1160, 720);
const QString kWindowTitle = QStringLiteral("肯沃 Kenvor");
// How long after its first frame the window's start counts as over.
constexpr std::chrono::seconds kStartTime{5};

// Options that only builds with development options accept: another service
// (tests, the demo), a shorter refresh while signed in (tests) and start-up
// milestones on the standard output (the start-up benchmark). Answers whether
// the milestones are wanted.
bool applyDevelopmentOptions(const QStringList& arguments) {
#ifdef KENVOR_DEV_OPTIONS
    QCommandLineParser parser;
    const QCommandLineOption origin(QStringLiteral("service-origin"), QString(),
                                    QStringLiteral("URL"));
    const QCommandLineOption poll(QStringLiteral("session-poll-ms"), QString(),
                                  QStringLiteral("MS"));
    const QCommandLineOption milestones(QStringLiteral("bench-milestones"));
    parser.addOptions({origin, poll, milestones});
    // Unknown arguments are the user's business, as in release builds.
    parser.parse(arguments);
    if (parser.isSet(origin))
        AppConfig::setWebOrigin(parser.value(origin));
    if (parser.isSet(poll)) {
        if (const qint64 interval = parser.value(poll).toLongLong(); interval > 0)
            Gate::setEntitlementPollInterval(std::chrono::milliseconds(interval));
    }
    return parser.isSet(milestones);
#else
    Q_UNUSED(arguments);
    return false;
#endif
}

// Prints "[bench] first frame STATUS" for the first frame drawn in each sign-in
// status ("signedOut": the sign-in screen, "signedIn": the home screen).
void reportFirstFrames(QQuickWindow& window, const AppState& appState) {
    auto reported = std::make_shared<QSet<QString>>();
    QObject::connect(&window, &QQuickWindow::frameSwapped, &window, [&appState, reported] {
        const QString status = appState.statusName();
        if (reported->contains(status))
            return;
        reported->insert(status);
        std::printf("[bench] first frame %s\n", qPrintable(status));
        std::fflush(stdout);
    });
}

// Fixed size, no system title bar, centred on the screen under the pointer.
void placeWindow(QQuickWindow& window) {
    window.setFlags(Qt::Window | Qt::FramelessWindowHint);
    window.setTitle(kWindowTitle);
    window.setMinimumSize(kWindowSize);
    window.setMaximumSize(kWindowSize);
    window.resize(kWindowSize);
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (screen) {
        window.setScreen(screen);
        QRect frame(QPoint(), kWindowSize);
        frame.moveCenter(screen->availableGeometry().center());
        window.setPosition(frame.topLeft());
    }
}

// Without a GPU, OpenGL on Linux is Mesa's software rasterizer, which compiles
// a shader pipeline per material and keeps its compiler in memory; Qt Quick's
// own software renderer draws these screens sooner and in less memory there.
void preferSoftwareRendererWithoutGpu() {
#ifdef Q_OS_LINUX
    if (!hasGpuRenderNode())
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
#endif
}

}  // namespace

int runApp(int argc, char** argv) {
    // While the window system connects.
    const StartLibraries viewLibraries;
    prepareStartHeap();
    rejectWebFontFormats();
    QApplication application(argc, argv);
    initClientIdentity();
    QCoreApplication::setApplicationVersion(QStringLiteral(KENVOR_VERSION));
    // Hiding the window to the tray keeps the app running; the shell ends it.
    QApplication::setQuitOnLastWindowClosed(false);
    const QStringList arguments = QCoreApplication::arguments();
    const bool benchMilestones = applyDevelopmentOptions(arguments);

    SingleInstance instance;
    if (!instance.claim(arguments.mid(1)))
        return 0;
    // An entry left by a removed package or build tree would never start anything.
    if (Autostart::kPlatformMechanism == Autostart::Mechanism::desktopEntry)
        dropStaleAutostartEntry();

    // The state holders exist before the root view binds to them. The stored
    // sign-in is read on the credential store's thread while the window
    // loads; the answer arrives once the event loop runs, often before the
    // first frame, which then shows the right page at once.
    DesktopState state;
    LocaleController& locale = state.locale;
    AppState& appState = state.appState;
    WindowShell& shell = WindowShell::instance();
    // The toolkit's own texts and the tray follow the language, from the saved
    // one on. The views are built in it: loaded after them, it would evaluate
    // every text of theirs again before the first frame.
    QObject::connect(&locale, &LocaleController::localeChanged, &locale, [&locale, &shell] {
        QLocale::setDefault(locale.toolkitLocale());
        shell.retranslateTray();
    });
    locale.load();
    QLocale::setDefault(locale.toolkitLocale());
    detached(appState.bootstrap());

    preferSoftwareRendererWithoutGpu();
    // The engine's type loader is the next thread to start.
    prepareNextThreadArenas();
    QQmlApplicationEngine engine;
    // Qt.quit() from a view ends the app the same way as the window's exit.
    QObject::connect(&engine, &QQmlEngine::quit, &shell, [&shell] { shell.exitApp(); });
    // So does a started installer: the tunnel goes down first.
    UpdateFlow::setQuitApplication([&shell] { shell.exitApp(); });
    QQuickWindow* window = loadRootView(engine);
    if (!window) {
        qCritical().noquote() << "[shell] the window could not be created";
        return 1;
    }
    if (benchMilestones)
        reportFirstFrames(*window, appState);
    placeWindow(*window);
    window->show();
    // The start is over a few seconds after the first frame.
    QObject::connect(
        window, &QQuickWindow::frameSwapped, &application,
        [&application] { QTimer::singleShot(kStartTime, &application, &settleStartHeap); },
        Qt::SingleShotConnection);
    window->requestActivate();

    shell.init(*window);
    QObject::connect(&instance, &SingleInstance::secondInstanceStarted, &shell, [&shell] {
        qDebug().noquote() << "[shell] raised by a second instance";
        shell.bringToFront();
    });
    shell.quitOnClose = [&appState] { return appState.sessionIsEphemeral(); };

    const int code = application.exec();
    shell.quitOnClose = nullptr;
    state.tunnel.dispose();
    return code;
}

}  // namespace kenvor
