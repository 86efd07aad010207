#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>

namespace kenvor {

// One running client per user: the first instance listens on a local socket;
// a later one writes its arguments there and ends.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    // The socket's name ("\\.\pipe\kenvor_app" on Windows).
    static constexpr const char* kName = "kenvor_app";

    explicit SingleInstance(QString name = QString::fromLatin1(kName), QObject* parent = nullptr);

    // True when no other instance answers on the socket; this one then
    // listens. Otherwise `arguments` have been handed to the running one.
    bool claim(const QStringList& arguments);

signals:
    // A later instance started with these arguments.
    void secondInstanceStarted(const QStringList& arguments);

private:
    void _onConnection();

    QString _name;
    QLocalServer _server;
};

}  // namespace kenvor
