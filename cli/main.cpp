#include <QCoreApplication>
#include <QTimer>

#include "cli/cli.h"

namespace {

QCoro::Task<> runAndExit(kenvor::cli::Cli& cli) {
    const int code = co_await cli.run();
    QCoreApplication::exit(code);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // The same identity as the desktop client: one set of preferences and one sign-in.
    QCoreApplication::setOrganizationName(QStringLiteral("Kenvor"));
    QCoreApplication::setApplicationName(QStringLiteral("Kenvor"));

    kenvor::cli::Cli cli(QCoreApplication::arguments());
    QTimer::singleShot(0, &app, [&cli] { runAndExit(cli); });
    return app.exec();
}
