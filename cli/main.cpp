#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTimer>

#include "app/core/detached.h"
#include "app/services/token_store.h"
#include "cli/cli.h"

namespace {

QCoro::Task<> runAndExit(kenvor::cli::Cli& cli) {
    const int code = co_await cli.run();
    QCoreApplication::exit(code);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // The client's diagnostic lines for developers stay out of the terminal
    // unless asked for (QT_LOGGING_RULES="default.debug=true").
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    // The same identity as the desktop client: one set of preferences, one
    // sign-in and one device identifier.
    kenvor::initClientIdentity();

    kenvor::cli::Cli cli(QCoreApplication::arguments());
    QTimer::singleShot(0, &app, [&cli] { kenvor::detached(runAndExit(cli)); });
    return app.exec();
}
