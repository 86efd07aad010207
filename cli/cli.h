#pragma once

#include <QCommandLineParser>
#include <QCoro/QCoroTask>
#include <QStringList>
#include <memory>

#include "app/core/i18n.h"
#include "app/state/app_state.h"
#include "app/state/tunnel_controller.h"

namespace kenvor::cli {

// The command-line client: one command per run over the same state holders as
// the desktop client. Each command returns the process's exit code.
class Cli {
public:
    // Exit codes besides 0.
    static constexpr int kFailed = 1;
    static constexpr int kUsage = 2;
    static constexpr int kNotSignedIn = 3;

    explicit Cli(QStringList arguments);
    ~Cli();

    QCoro::Task<int> run();

private:
    // Parses the arguments and applies the global options; false after
    // printing what is wrong.
    bool _parse();
    QString _tr(const QString& key, const QVariantMap& params = {}) const;

    QCoro::Task<int> _login();
    QCoro::Task<int> _logout();
    QCoro::Task<int> _status();
    QCoro::Task<int> _nodes();
    QCoro::Task<int> _select();
    QCoro::Task<int> _categories();
    QCoro::Task<int> _connect();

    // Restores the stored sign-in; false after saying that nobody is signed in.
    QCoro::Task<bool> _requireSignIn();
    TunnelController& _tunnel();
    void _printNodes();
    void _printCategories();
    void _printStatsLine();
    QString _latencyText(const std::optional<int>& latency) const;

    QStringList _arguments;
    QCommandLineParser _parser;
    QString _command;
    QStringList _operands;
    LocaleController _locale;
    AppState _state;
    std::unique_ptr<TunnelController> _tunnelController;
};

}  // namespace kenvor::cli
