// The floor of the start-up and CPU benchmarks: the least a Qt Quick program
// of the same size does (one black window with a line of text), printing
// "first frame" when its first frame is on screen, then staying until the
// benchmark ends it. With --animate, a square turns endlessly: the floor of
// a window that animates one thing all the time.
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const bool animate = argc > 1 && std::strcmp(argv[1], "--animate") == 0;
    QQmlApplicationEngine engine;
    engine.setInitialProperties({{QStringLiteral("animate"), animate}});
    engine.loadData(R"(
        import QtQuick
        Window {
            id: window
            property bool animate: false
            width: 1160; height: 720; visible: true; color: "black"
            Text { anchors.centerIn: parent; color: "white"; text: "肯沃 Kenvor" }
            Rectangle {
                visible: window.animate
                x: 40; y: 40; width: 80; height: 80; color: "steelblue"
                RotationAnimation on rotation {
                    running: window.animate; from: 0; to: 360; duration: 2000
                    loops: Animation.Infinite
                }
            }
        })");
    if (engine.rootObjects().isEmpty())
        return 1;
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    QObject::connect(
        window, &QQuickWindow::frameSwapped, &app,
        [] {
            std::puts("first frame");
            std::fflush(stdout);
        },
        Qt::SingleShotConnection);
    return app.exec();
}
