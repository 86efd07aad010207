/*
 * Runs one command per process. The arguments are parsed first, which also applies --lang and the
 * development options. The named command is then looked up in a table that fixes its operand
 * count, and any exception it throws becomes an error line and an exit code. Commands that need an
 * account first restore the stored sign-in. The node, category and connect commands share one
 * TunnelController, created on first use. Results go to standard output and errors and progress
 * notes to standard error, all as translated keys of the locale controller.
 */
#include "cli/cli.h"

#include <QFile>
#include <QStandardPaths>
#include <QTimer>

#include "app/core/api_client.h"
#include "app/core/config.h"
#include "app/core/detached.h"
#include "app/core/format.h"
#include "cli/terminal.h"

namespace kenvor::cli {

namespace {

// The languages of --lang, by their language tags.
std::optional<AppLocale> localeNamed(const QString& tag) {
    // Lookup is exact and case-sensitive: "en" gives AppLocale::en, while "EN" or "zh" give
    // nullopt, which _parse reports as a bad language.
    static const QHash<QString, AppLocale> tags = {{QStringLiteral("zh-Hans"), AppLocale::zhHans},
                                                   {QStringLiteral("zh-Hant"), AppLocale::zhHant},
                                                   {QStringLiteral("en"), AppLocale::en}};
    const auto found = tags.find(tag);
    return found == tags.end() ? std::nullopt : std::optional<AppLocale>(*found);
}

// "host:port" of every proxy inbound of the written configuration, the mixed
// one first.
QStringList localProxyAddresses() {
    // The file comes from the application's local data directory. Any open failure or malformed
    // JSON yields an empty list, so connect then prints no proxy addresses rather than failing.
    const QString path = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) +
                         QLatin1Char('/') + QLatin1String(kConfigFileName);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    // With false as the third argument, parse returns a discarded value instead of throwing on bad
    // JSON, and the object check below then rejects it.
    const Json config = Json::parse(file.readAll().toStdString(), nullptr, false);
    if (!config.is_object() || !config.contains("inbounds") || !config["inbounds"].is_array()) {
        return {};
    }
    QStringList mixed;
    QStringList others;
    for (const Json& inbound : config["inbounds"]) {
        // Entries without an integer listen_port are skipped before the port is read with
        // get<int>, which would otherwise throw.
        if (!inbound.is_object() || !inbound.value("listen_port", Json()).is_number_integer()) {
            continue;
        }
        const std::string type = inbound.value("type", std::string());
        // Only mixed, socks and http inbounds are local proxies a user can point programs at; all
        // other types are left out.
        if (type != "mixed" && type != "socks" && type != "http") {
            continue;
        }
        const QString address =
            QString::fromStdString(inbound.value("listen", std::string("127.0.0.1"))) +
            QLatin1Char(':') + QString::number(inbound["listen_port"].get<int>());
        (type == "mixed" ? mixed : others).append(address);
    }
    // Mixed inbounds come first, then socks and http, each in the order of the file.
    return mixed + others;
}

}  // namespace

Cli::Cli(QStringList arguments) : _arguments(std::move(arguments)) {
    // The locale is loaded before parsing so that even argument errors print translated; --lang
    // later switches it with useForThisRun.
    _locale.load();
}

Cli::~Cli() = default;

QString Cli::_tr(const QString& key, const QVariantMap& params) const {
    return _locale.tr(key, params);
}

bool Cli::_parse() {
    // ParseAsOptions makes options placed after the command, as in "status --lang en", count as
    // options instead of positional arguments.
    _parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption version(QStringLiteral("version"));
    const QCommandLineOption lang(QStringLiteral("lang"), QString(), QStringLiteral("LANG"));
    for (const char* flag : {"no-remember", "test", "defaults"}) {
        _parser.addOption(QCommandLineOption(QString::fromLatin1(flag)));
    }
    // Each --on or --off takes one category key and may repeat; _categories collects every
    // occurrence with values().
    for (const char* keyOption : {"on", "off"}) {
        _parser.addOption(
            QCommandLineOption(QString::fromLatin1(keyOption), QString(), QStringLiteral("KEY")));
    }
    _parser.addOptions({help, version, lang});
#ifdef KENVOR_DEV_OPTIONS
    const QCommandLineOption origin(QStringLiteral("service-origin"), QString(),
                                    QStringLiteral("URL"));
    // Tests shorten the heartbeat towards the service.
    const QCommandLineOption heartbeat(QStringLiteral("heartbeat-ms"), QString(),
                                       QStringLiteral("MS"));
    _parser.addOptions({origin, heartbeat});
#endif
    // Unknown options and options missing their value end up here; the parser's own error text is
    // shown inside the translated message.
    if (!_parser.parse(_arguments)) {
        printError(_tr(QStringLiteral("cli.badArguments"), {{"detail", _parser.errorText()}}));
        return false;
    }
    // --lang is applied before the version and help checks, so the usage text already appears in
    // the requested language.
    if (_parser.isSet(lang)) {
        const std::optional<AppLocale> locale = localeNamed(_parser.value(lang));
        if (!locale) {
            printError(_tr(QStringLiteral("cli.badLanguage"), {{"lang", _parser.value(lang)}}));
            return false;
        }
        _locale.useForThisRun(*locale);
    }
#ifdef KENVOR_DEV_OPTIONS
    if (_parser.isSet(origin)) {
        AppConfig::setWebOrigin(_parser.value(origin));
    }
    if (_parser.isSet(heartbeat)) {
        TunnelController::Timing timing;
        // A non-numeric value converts to 0 through toLongLong. Calling _tunnel() here creates the
        // shared controller early, so the connect command later runs with this timing.
        timing.heartbeat = std::chrono::milliseconds(_parser.value(heartbeat).toLongLong());
        _tunnel().setTiming(timing);
    }
#endif
    // Returning false stops the run; run sees --version set and exits with 0.
    if (_parser.isSet(version)) {
        printLine(QStringLiteral("kenvor " KENVOR_VERSION));
        return false;
    }
    const QStringList positional = _parser.positionalArguments();
    // With no command at all, usage is printed. Because neither --help nor --version is set, run
    // then exits with kUsage.
    if (_parser.isSet(help) || positional.isEmpty()) {
        printLine(_tr(QStringLiteral("cli.usage")));
        return false;
    }
    // For "select JP-1" the command is "select" and the operands are ["JP-1"].
    _command = positional.first();
    _operands = positional.mid(1);
    return true;
}

QCoro::Task<int> Cli::run() {
    if (!_parse()) {
        // Asked for the usage or the version: nothing else to do.
        const bool answered =
            _parser.isSet(QStringLiteral("help")) || _parser.isSet(QStringLiteral("version"));
        // Errors, unknown languages and a missing command give kUsage. The plain --help and
        // --version requests give 0.
        co_return answered ? 0 : kUsage;
    }
    using Command = QCoro::Task<int> (Cli::*)();
    // Each command is paired with its exact operand count. "login" needs the account, "select"
    // needs the node tag, and the others take none.
    const QHash<QString, std::pair<Command, int>> commands = {
        {QStringLiteral("login"), {&Cli::_login, 1}},
        {QStringLiteral("logout"), {&Cli::_logout, 0}},
        {QStringLiteral("status"), {&Cli::_status, 0}},
        {QStringLiteral("nodes"), {&Cli::_nodes, 0}},
        {QStringLiteral("select"), {&Cli::_select, 1}},
        {QStringLiteral("categories"), {&Cli::_categories, 0}},
        {QStringLiteral("connect"), {&Cli::_connect, 0}},
    };
    const auto found = commands.find(_command);
    if (found == commands.end()) {
        printError(_tr(QStringLiteral("cli.unknownCommand"), {{"command", _command}}));
        printLine(_tr(QStringLiteral("cli.usage")));
        co_return kUsage;
    }
    // A wrong count, such as "status extra" or "login" without an account, prints the usage and
    // exits with kUsage.
    if (_operands.size() != found->second) {
        printLine(_tr(QStringLiteral("cli.usage")));
        co_return kUsage;
    }
    // Exceptions from any command end here. An ApiError shows its own message, a TransportError
    // shows a generic network message, and any other std::exception shows a generic message
    // followed by its what().
    try {
        co_return co_await (this->*(found->first))();
    } catch (const ApiError& error) {
        printError(error.message());
    } catch (const TransportError&) {
        printError(_tr(QStringLiteral("login.networkError")));
    } catch (const std::exception& error) {
        printError(_tr(QStringLiteral("api.requestFailed")) + QStringLiteral(": ") +
                   QString::fromUtf8(error.what()));
    }
    // Reached only after one of the catches above, since a finished command returns from inside
    // the try.
    co_return kFailed;
}

QCoro::Task<bool> Cli::_requireSignIn() {
    co_await _state.bootstrap();
    if (_state.status() != AuthStatus::signedIn) {
        // A stored sign-in the service refused for this device or account
        // says why; anything else only needs a new sign-in.
        const std::optional<QString>& reason = _state.signOutReason();
        QString text = _tr(QStringLiteral("cli.notSignedIn"));
        if (reason &&
            (*reason == QLatin1String("device_revoked") || *reason == QLatin1String("banned"))) {
            // For a reason of "banned", the text of key "session.banned" is placed in front of the
            // not-signed-in message.
            text.prepend(_tr(QStringLiteral("session.") + *reason) + QLatin1Char(' '));
        }
        printError(text);
        co_return false;
    }
    co_return true;
}

TunnelController& Cli::_tunnel() {
    // The controller is created once and kept for the run, so every command and the heartbeat
    // option work on the same instance and its loaded state.
    if (!_tunnelController) {
        _tunnelController = std::make_unique<TunnelController>(_state.api(), createTunnelBackend());
    }
    return *_tunnelController;
}

QCoro::Task<int> Cli::_login() {
    // The password is read before any network call. An empty line or the end of input exits with
    // kUsage without contacting the service.
    const std::optional<QString> password =
        readPassword(_tr(QStringLiteral("cli.passwordPrompt")) + QLatin1Char(' '));
    if (!password || password->isEmpty()) {
        printError(_tr(QStringLiteral("login.enterAccountAndPassword")));
        co_return kUsage;
    }
    // The single operand is the account. The sign-in is remembered unless --no-remember was given.
    co_await _state.login(_operands.first(), *password,
                          !_parser.isSet(QStringLiteral("no-remember")));
    const User& user = *_state.user();
    // The name falls back from nickname to email, then phone, then id. An empty nickname with no
    // email and a phone shows the phone.
    const QString name =
        user.nickname.isEmpty() ? user.email.value_or(user.phone.value_or(user.id)) : user.nickname;
    printLine(_tr(QStringLiteral("cli.signedIn"), {{"name", name}}));
    co_return 0;
}

QCoro::Task<int> Cli::_logout() {
    co_await _state.bootstrap();
    // Logout is only called for an active sign-in. The signed-out line and exit code 0 follow
    // either way, even when nobody was signed in.
    if (_state.status() == AuthStatus::signedIn) {
        co_await _state.logout();
    }
    printLine(_tr(QStringLiteral("cli.signedOut")));
    co_return 0;
}

QCoro::Task<int> Cli::_status() {
    if (!co_await _requireSignIn()) {
        co_return kNotSignedIn;
    }
    const User& user = *_state.user();
    QString account = user.nickname;
    // Email is preferred over phone, giving "nickname <contact>". With neither, only the nickname
    // is shown.
    if (const std::optional<QString> contact = user.email ? user.email : user.phone) {
        account += QStringLiteral(" <") + *contact + QLatin1Char('>');
    }
    printLine(_tr(QStringLiteral("cli.account")) + QStringLiteral(": ") + account);

    QString plan = _tr(QStringLiteral("sub.noPlan"));
    // Without an entitlement or without a plan name, the plan line shows the no-plan text.
    if (const std::optional<Entitlement>& entitlement = _state.entitlement();
        entitlement && entitlement->planName) {
        // The status is "active" with isActive() true for Active and "grace" for Grace. It is
        // "active" with isActive() false for Expired, and any other status for Inactive.
        const QString statusKey =
            entitlement->status == QLatin1String("active") && entitlement->isActive()
                ? QStringLiteral("sub.statusActive")
            : entitlement->status == QLatin1String("grace")  ? QStringLiteral("sub.statusGrace")
            : entitlement->status == QLatin1String("active") ? QStringLiteral("sub.statusExpired")
                                                             : QStringLiteral("sub.statusInactive");
        plan = *entitlement->planName + QStringLiteral(" · ") + _tr(statusKey) +
               QStringLiteral(" · ") + entitlement->expiresText();
    }
    printLine(_tr(QStringLiteral("cli.plan")) + QStringLiteral(": ") + plan);

    // The data line is skipped entirely when the state has no usage summary. A usage with no quota
    // shows the unlimited text as its limit.
    if (const std::optional<UsageSummary>& usage = _state.usage()) {
        const QString quota = usage->quotaBytes ? formatBytes(*usage->quotaBytes)
                                                : _tr(QStringLiteral("sub.unlimited"));
        printLine(_tr(QStringLiteral("connect.dataUsed")) + QStringLiteral(": ") +
                  formatBytes(usage->usedBytes) + QStringLiteral(" / ") + quota);
    }

    TunnelController& tunnel = _tunnel();
    // The stored preferences must be loaded before the preferred node and the selected categories
    // are read.
    co_await tunnel.prefsLoaded();
    // The automatic-node tag is shown as its translated label rather than the raw tag.
    const QString node = tunnel.preferredNode() == kAutoNodeTag
                             ? _tr(QStringLiteral("connect.autoSelect"))
                             : tunnel.preferredNode();
    printLine(_tr(QStringLiteral("connect.node")) + QStringLiteral(": ") + node);
    printLine(_tr(QStringLiteral("nav.routing")) + QStringLiteral(": ") +
              _tr(QStringLiteral("cli.selectedCategories"),
                  {{"count", tunnel.selectedCategories().size()}}));
    co_return 0;
}

// An absent latency gives the no-latency text; a value gives it in milliseconds.
QString Cli::_latencyText(const std::optional<int>& latency) const {
    return latency ? _tr(QStringLiteral("cli.latencyMs"), {{"ms", *latency}})
                   : _tr(QStringLiteral("cli.noLatency"));
}

void Cli::_printNodes() {
    const TunnelController& tunnel = _tunnel();
    // An arrow marks the preferred node, and two spaces keep the other rows aligned with it.
    const auto mark = [&](const QString& tag) {
        return QString(tunnel.preferredNode() == tag ? QStringLiteral("→ ") : QStringLiteral("  "));
    };
    // The automatic choice is always listed first, ahead of the service's nodes.
    printLine(mark(kAutoNodeTag) + kAutoNodeTag + QStringLiteral("  ") +
              _tr(QStringLiteral("connect.autoSelect")));
    for (const KnNode& node : tunnel.nodes()) {
        // A node missing from latencies was never tested and shows a dash. An entry holding an
        // empty value timed out, and an entry with a number shows milliseconds.
        QString latency = QStringLiteral("—");
        if (const auto measured = tunnel.latencies().find(node.tag());
            measured != tunnel.latencies().end()) {
            latency = measured.value() ? _latencyText(measured.value())
                                       : _tr(QStringLiteral("nodes.timeout"));
        }
        printLine(mark(node.tag()) + node.flag() + QLatin1Char(' ') + node.tag() +
                  (tunnel.isFavorite(node.tag()) ? QStringLiteral(" ★") : QString()) +
                  QStringLiteral("  ") + _locale.trRegion(node.region()) + QStringLiteral("  ") +
                  latency);
    }
}

QCoro::Task<int> Cli::_nodes() {
    if (!co_await _requireSignIn()) {
        co_return kNotSignedIn;
    }
    TunnelController& tunnel = _tunnel();
    // Preferences are loaded before the node list so that the preferred and favourite marks are
    // correct when printed.
    co_await tunnel.prefsLoaded();
    co_await tunnel.loadNodes();
    if (tunnel.nodesError()) {
        printError(*tunnel.nodesError());
        co_return kFailed;
    }
    // An empty list is not an error: a message is printed and the exit code is 0.
    if (tunnel.nodes().isEmpty()) {
        printLine(_tr(QStringLiteral("cli.noNodes")));
        co_return 0;
    }
    // The speed-testing note goes to standard error so that standard output holds only the node
    // list.
    if (_parser.isSet(QStringLiteral("test"))) {
        printError(_tr(QStringLiteral("nodes.speedTesting")));
        co_await tunnel.testAll();
    }
    _printNodes();
    co_return 0;
}

QCoro::Task<int> Cli::_select() {
    if (!co_await _requireSignIn()) {
        co_return kNotSignedIn;
    }
    const QString tag = _operands.first();
    TunnelController& tunnel = _tunnel();
    co_await tunnel.prefsLoaded();
    // The automatic tag is accepted without loading the node list; any other tag must match a node
    // of the freshly loaded list.
    if (tag != kAutoNodeTag) {
        co_await tunnel.loadNodes();
        if (tunnel.nodesError()) {
            printError(*tunnel.nodesError());
            co_return kFailed;
        }
        const bool known = std::any_of(tunnel.nodes().begin(), tunnel.nodes().end(),
                                       [&](const KnNode& node) { return node.tag() == tag; });
        // An unknown tag exits with kFailed and leaves the preferred node unchanged.
        if (!known) {
            printError(_tr(QStringLiteral("cli.nodeNotFound"), {{"tag", tag}}));
            co_return kFailed;
        }
    }
    co_await tunnel.selectNode(tag);
    printLine(_tr(QStringLiteral("nodes.setPreferred")));
    co_return 0;
}

void Cli::_printCategories() {
    const TunnelController& tunnel = _tunnel();
    // A group with an empty key is appended after the service's groups and collects the categories
    // that fit no other group.
    QList<std::pair<QString, QString>> groups;  // key → name, in the service's order
    for (const RuleGroup& group : tunnel.ruleGroups()) {
        groups.append({group.key, _locale.localeName(group.nameZh, group.nameEn)});
    }
    groups.append({QString(), _tr(QStringLiteral("routing.groupOther"))});
    // known checks every group except the last one, the empty-key group. With groups "a", "b" and
    // the empty key, a category of type "c" appears only under the last group.
    const auto inGroup = [&](const RouteCategory& category, const QString& groupKey) {
        const bool known = std::any_of(groups.begin(), groups.end() - 1, [&](const auto& group) {
            return group.first == category.type;
        });
        return groupKey.isEmpty() ? !known : category.type == groupKey;
    };
    for (const auto& [key, name] : groups) {
        QStringList lines;
        for (const RouteCategory& category : tunnel.categories()) {
            if (!inGroup(category, key)) {
                continue;
            }
            QString line = (tunnel.isCategorySelected(category.key) ? QStringLiteral("  [x] ")
                                                                    : QStringLiteral("  [ ] ")) +
                           category.key + QStringLiteral("  ") +
                           _locale.localeName(category.nameZh, category.nameEn);
            // Locked categories get the upgrade hint after their name.
            if (category.locked) {
                line += QStringLiteral("  (") + _tr(QStringLiteral("routing.upgradeUnlock")) +
                        QLatin1Char(')');
            }
            lines.append(line);
        }
        // Groups with no categories print no heading, including the final group when every type is
        // known.
        if (!lines.isEmpty()) {
            printLine(name);
            for (const QString& line : lines) {
                printLine(line);
            }
        }
    }
}

QCoro::Task<int> Cli::_categories() {
    if (!co_await _requireSignIn()) {
        co_return kNotSignedIn;
    }
    TunnelController& tunnel = _tunnel();
    // The category list must be loaded before keys can be checked or selections changed.
    co_await tunnel.loadCategories();
    if (tunnel.categoriesError()) {
        printError(*tunnel.categoriesError());
        co_return kFailed;
    }
    const QStringList on = _parser.values(QStringLiteral("on"));
    const QStringList off = _parser.values(QStringLiteral("off"));
    // Every key is checked before anything changes, so one unknown or locked key exits with
    // kFailed and leaves the selection as it was.
    for (const QString& key : on + off) {
        const auto category =
            std::find_if(tunnel.categories().begin(), tunnel.categories().end(),
                         [&](const RouteCategory& candidate) { return candidate.key == key; });
        if (category == tunnel.categories().end()) {
            printError(_tr(QStringLiteral("cli.categoryNotFound"), {{"key", key}}));
            co_return kFailed;
        }
        // Only switching a locked category on is refused; --off may name a locked category.
        if (category->locked && on.contains(key)) {
            printError(_tr(QStringLiteral("cli.categoryLocked"),
                           {{"name", _locale.localeName(category->nameZh, category->nameEn)}}));
            co_return kFailed;
        }
    }
    const bool changing =
        !on.isEmpty() || !off.isEmpty() || _parser.isSet(QStringLiteral("defaults"));
    // Defaults are restored first, then the --on keys are set and then the --off keys. A key given
    // to both --on and --off therefore ends up off.
    if (_parser.isSet(QStringLiteral("defaults"))) {
        co_await tunnel.restoreDefaultCategories();
    }
    // These calls also run with empty lists when nothing was asked, so a plain "categories" only
    // prints the list.
    tunnel.setCategories(on, true);
    tunnel.setCategories(off, false);
    _printCategories();
    // The saved line appears only when an --on, --off or --defaults option was given.
    if (changing) {
        printLine(_tr(QStringLiteral("cli.categoriesSaved")));
    }
    co_return 0;
}

void Cli::_printStatsLine() {
    const TunnelController& tunnel = _tunnel();
    // Without a current node, the line shows the automatic label and the no-latency text.
    const std::optional<NodeInfo>& node = tunnel.currentNode();
    const ConnectionStats& stats = tunnel.stats();
    printLine(_tr(QStringLiteral("cli.statsLine"),
                  {{"node", node ? node->tag : _tr(QStringLiteral("connect.autoSelect"))},
                   {"latency", _latencyText(node ? node->latencyMs : std::nullopt)},
                   {"upRate", _fmtRate(stats.upRate)},
                   {"downRate", _fmtRate(stats.downRate)},
                   {"upTotal", formatBytes(stats.upTotal)},
                   {"downTotal", formatBytes(stats.downTotal)}}));
}

QCoro::Task<int> Cli::_connect() {
    if (!co_await _requireSignIn()) {
        co_return kNotSignedIn;
    }
    // The categories error is only printed later, after the connection is up; it does not stop the
    // connection.
    TunnelController& tunnel = _tunnel();
    // The selected categories are routed through the node; without the list
    // the connection would carry none of them.
    co_await tunnel.loadCategories();

    // Phases as they come; the run ends on a stop signal or when the tunnel
    // leaves the connected phase.
    SharedCompletion ended;
    // This holds the disconnect started by the first stop signal. Later signals find it set and do
    // nothing, and its presence makes the run end with exit code 0.
    std::optional<QCoro::Task<>> disconnecting;
    // shown holds the last phase handled, so repeated phaseChanged emissions with the same phase
    // print nothing.
    TunnelPhase shown = tunnel.phase();
    // Every connection uses ended as its context object and is dropped when ended goes out of
    // scope at the end of this coroutine.
    QObject::connect(&tunnel, &TunnelController::phaseChanged, &ended, [&] {
        if (tunnel.phase() == shown) {
            return;
        }
        shown = tunnel.phase();
        switch (shown) {
            case TunnelPhase::FetchingConfig:
                printLine(_tr(QStringLiteral("cli.fetchingConfig")));
                break;
            case TunnelPhase::Starting:
                printLine(_tr(QStringLiteral("cli.starting")));
                break;
            case TunnelPhase::Connected:
                printLine(_tr(QStringLiteral("status.connected")));
                break;
            // Disconnected and Error end the wait below. Reconnecting is silent and keeps the run
            // going.
            case TunnelPhase::Disconnected:
            case TunnelPhase::Error:
                ended.complete();
                break;
            case TunnelPhase::Reconnecting:
                break;
        }
    });
    QObject::connect(&tunnel, &TunnelController::captureNotice, &ended,
                     [](const QString& text) { printLine(text); });
    // The stop handlers are installed before connecting, so a Ctrl+C during connect already starts
    // a disconnect.
    StopSignals stops;
    QObject::connect(&stops, &StopSignals::received, &ended, [&] {
        if (!disconnecting) {
            printLine(_tr(QStringLiteral("cli.disconnecting")));
            disconnecting.emplace(tunnel.disconnect());
        }
    });

    co_await tunnel.connect();
    QTimer ticker;
    // If connect did not reach the connected phase, the wait is skipped and the outcome is
    // reported below.
    if (tunnel.phase() == TunnelPhase::Connected) {
        if (tunnel.categoriesError()) {
            printError(*tunnel.categoriesError());
        }
        // The addresses printed here are the local proxy inbounds read from the written
        // configuration.
        for (const QString& address : localProxyAddresses()) {
            printLine(_tr(QStringLiteral("cli.localProxy"), {{"address", address}}));
        }
        // Latency figures for the stats line, as they come.
        detached(tunnel.testAll());
        QObject::connect(&ticker, &QTimer::timeout, &ended, [this] { _printStatsLine(); });
        // The stats line is printed once a second until the tunnel reports Disconnected or Error.
        ticker.start(1000);
        co_await ended.wait();
        ticker.stop();
    }

    // A stop asked for by the user is a normal end: the disconnect is awaited and the exit code is
    // 0.
    if (disconnecting) {
        co_await *disconnecting;
        printLine(_tr(QStringLiteral("status.disconnected")));
        co_return 0;
    }
    // An invalidated session prints the message of key "session." followed by its reason, and
    // exits with kFailed.
    if (tunnel.sessionInvalid()) {
        printError(_tr(QStringLiteral("session.") + *tunnel.sessionInvalid()));
        co_return kFailed;
    }
    printError(tunnel.errorMessage().value_or(_tr(QStringLiteral("tunnel.connectFailed"))));
    // A failed tunnel may still have a proxy core running.
    co_await tunnel.disconnect();
    co_return kFailed;
}

}  // namespace kenvor::cli
