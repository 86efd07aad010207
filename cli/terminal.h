#pragma once

#include <QObject>
#include <QString>
#include <optional>

class QSocketNotifier;

namespace kenvor::cli {

// Reads a password: from the terminal without echo after showing `prompt`, or
// the first line of standard input when that is not a terminal. Absent at the
// end of the input.
std::optional<QString> readPassword(const QString& prompt);

// Writes a line to standard output or standard error, UTF-8, flushed.
void printLine(const QString& text);
void printError(const QString& text);

// Turns SIGINT and SIGTERM into a Qt signal on the event loop (the handler only
// writes to a pipe, which is all a signal handler may safely do).
class StopSignals : public QObject {
    Q_OBJECT

public:
    explicit StopSignals(QObject* parent = nullptr);
    ~StopSignals() override;

signals:
    void received(int signalNumber);

private:
    QSocketNotifier* _notifier = nullptr;
};

}  // namespace kenvor::cli
