// The floor of the start-up benchmark: the least a Qt Quick program of the
// same size does before its first frame (one black window with a line of
// text), printing "first frame" when that frame is on screen, then exiting.
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTimer>
#include <cstdio>

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    QQmlApplicationEngine engine;
    engine.loadData(R"(
        import QtQuick
        Window {
            width: 1160; height: 720; visible: true; color: "black"
            Text { anchors.centerIn: parent; color: "white"; text: "肯沃 Kenvor" }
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
    // Stays until the benchmark has read its memory and ends it.
    return app.exec();
}
