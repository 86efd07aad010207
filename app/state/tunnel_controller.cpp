/*
 * Drives the tunnel through its phases for the views: connecting, reconnecting, running with a
 * heartbeat, failing and disconnecting. `connect` and `reconnect` bump `_attempt` and run
 * `_establish`, which awaits `_runAttempt`. That fetches the config, applies node, mode and
 * connection settings, picks a control endpoint, passes `_attemptGate`, writes the config and
 * starts the backend, retrying on a taken port. After each await a `QPointer` and
 * `_abandoned(attempt)` are checked, so a coroutine whose attempt was superseded by `disconnect`,
 * `dispose` or a newer attempt, or whose controller is gone, stops there. While connected, timers
 * drive the session heartbeat and the polling of the node in use through the backend's control
 * client. Backend signals feed the stats and the phase, and preferences load at construction and
 * are written back on each change.
 */
#include "app/state/tunnel_controller.h"

#include <QCoroSignal>
#include <QDebug>
#include <QDir>
#include <QMetaEnum>
#include <QPointer>
#include <QSet>

#include "app/core/api_client.h"
#include "app/core/detached.h"
#include "app/core/i18n.h"
#include "app/core/prefs.h"
#include "app/tunnel/capture_mode.h"
#include "app/tunnel/desktop_backend.h"
#include "app/tunnel/sidecar_backend.h"
#include "app/tunnel/tunnel_error.h"

namespace kenvor {

namespace {

// Starts of one attempt, each on a newly picked control port, when the
// previous one's port was taken before the core could listen on it.
constexpr int kControlPortTries = 3;

// Opens a gate when it goes out of scope.
class GateRelease {
public:
    // The gate is held through a `QPointer`, so a gate that was already destroyed is skipped.
    explicit GateRelease(SharedCompletion* gate) : _gate(gate) {}
    ~GateRelease() {
        if (_gate) {
            _gate->complete();
        }
    }
    GateRelease(const GateRelease&) = delete;
    GateRelease& operator=(const GateRelease&) = delete;

private:
    QPointer<SharedCompletion> _gate;
};

// Keeps the first occurrence in order: an item already in `list`, or repeated within `items`, is
// added once.
void appendUnique(QStringList& list, const QStringList& items) {
    for (const QString& item : items) {
        if (!list.contains(item)) {
            list.append(item);
        }
    }
}

}  // namespace

SharedCompletion::SharedCompletion(bool done, QObject* parent) : QObject(parent), _done(done) {}

void SharedCompletion::complete() {
    _done = true;
    emit completed();
}

// A loop, because a waiter woken by `completed` may find the gate taken again by another waiter's
// `reset` and must wait once more.
QCoro::Task<> SharedCompletion::wait() {
    while (!_done) {
        co_await qCoro(this, &SharedCompletion::completed);
    }
}

TunnelController::TunnelController(Api& api, std::unique_ptr<TunnelBackend> backend,
                                   QObject* parent)
    : QObject(parent), _api(api), _backend(std::move(backend)) {
    // The probe checks capture support against the sidecar executable's path; `_runAttempt` calls
    // it on Linux.
    _captureProbe = [] { return probeCaptureSupport(backendFilePath({}, kSidecarExecutableName)); };
    _heartbeat.setObjectName(QStringLiteral("heartbeat"));
    _selectionPoll.setObjectName(QStringLiteral("selectionPoll"));
    _heartbeat.setTimerType(Qt::PreciseTimer);
    _selectionPoll.setTimerType(Qt::PreciseTimer);
    // Each tick starts a detached `_beat`; a tick does not wait for the previous beat to finish.
    QObject::connect(&_heartbeat, &QTimer::timeout, this, [this] { detached(_beat()); });
    QObject::connect(&_selectionPoll, &QTimer::timeout, this,
                     &TunnelController::_onSelectionPollTick);
    QObject::connect(&_latencyTester, &LatencyTester::measured, this,
                     &TunnelController::_onMeasured);
    // The derived properties follow every concern they derive from.
    for (const auto signal : {&TunnelController::phaseChanged, &TunnelController::settingsChanged,
                              &TunnelController::categoriesChanged}) {
        // `_updateDerived` recomputes `needsReconnect` and `canControlNodes` on each of these
        // signals.
        QObject::connect(this, signal, this, &TunnelController::_updateDerived);
    }
    QObject::connect(_backend.get(), &TunnelBackend::stats, this, &TunnelController::_onStats);
    QObject::connect(_backend.get(), &TunnelBackend::faults, this, &TunnelController::_onFault);
    QObject::connect(_backend.get(), &TunnelBackend::nativeStopReasons, this,
                     &TunnelController::_onNativeStopReason);
    // Runs after the connections above, so its `categoriesChanged` and `settingsChanged` already
    // reach `_updateDerived`.
    _loadPrefs();
}

QString tunnelPhaseName(TunnelPhase phase) {
    return QString::fromLatin1(QMetaEnum::fromType<TunnelPhase>().valueToKey(int(phase)));
}

TunnelController::~TunnelController() {
    dispose();
}

// Calling this again does nothing, and the destructor calls it too.
void TunnelController::dispose() {
    if (_disposed) {
        return;
    }
    _disposed = true;
    // Bumping the counter makes every attempt in flight see itself abandoned after its next await.
    ++_attempt;
    _stopHeartbeat();
    _stopSelectionPoll();
    // Late backend signals would otherwise still reach this controller after disposal.
    QObject::disconnect(_backend.get(), nullptr, this, nullptr);
    // The backend's own dispose stops it without waiting.
    _backend->dispose();
}

QCoro::Task<> TunnelController::prefsLoaded() {
    // `_loadPrefs` completes `_prefsDone` during construction, so awaiting this afterwards returns
    // without suspending.
    return _prefsDone.wait();
}

// --- property forms ----------------------------------------------------------

QString TunnelController::modeName() const {
    switch (_mode) {
        case RoutingMode::smart:
            return QStringLiteral("smart");
        case RoutingMode::global:
            return QStringLiteral("global");
        case RoutingMode::app:
            break;
    }
    // Reached for `app`, and also for any value outside the three cases.
    return QStringLiteral("app");
}

QVariantMap TunnelController::currentNodeMap() const {
    if (!_currentNode) {
        return {};
    }
    QVariantMap map{{QStringLiteral("tag"), _currentNode->tag}};
    // The latency is only included once it has been measured.
    if (_currentNode->latencyMs) {
        map.insert(QStringLiteral("latencyMs"), *_currentNode->latencyMs);
    }
    return map;
}

QVariantMap TunnelController::statsMap() const {
    return {{QStringLiteral("upRate"), _stats.upRate},
            {QStringLiteral("downRate"), _stats.downRate},
            {QStringLiteral("upTotal"), _stats.upTotal},
            {QStringLiteral("downTotal"), _stats.downTotal}};
}

QVariantList TunnelController::nodesList() const {
    QVariantList list;
    list.reserve(_nodes.size());
    for (const KnNode& node : _nodes) {
        QVariantMap map{{QStringLiteral("tag"), node.tag()},
                        {QStringLiteral("region"), node.region()},
                        {QStringLiteral("flag"), node.flag()}};
        if (node.server()) {
            map.insert(QStringLiteral("server"), *node.server());
        }
        if (node.serverPort()) {
            map.insert(QStringLiteral("serverPort"), *node.serverPort());
        }
        list.append(map);
    }
    return list;
}

QVariantMap TunnelController::latenciesMap() const {
    QVariantMap map;
    for (auto it = _latencies.cbegin(); it != _latencies.cend(); ++it) {
        // A node whose entry holds no value is given as a key with a null value.
        map.insert(it.key(), it.value() ? QVariant(*it.value()) : QVariant::fromValue(nullptr));
    }
    return map;
}

QVariantList TunnelController::categoriesList() const {
    QVariantList list;
    list.reserve(_categories.size());
    for (const RouteCategory& category : _categories) {
        QVariantMap map{{QStringLiteral("key"), category.key},
                        {QStringLiteral("type"), category.type},
                        {QStringLiteral("nameZh"), category.nameZh},
                        {QStringLiteral("nameEn"), category.nameEn},
                        {QStringLiteral("locked"), category.locked},
                        {QStringLiteral("defaultEnabled"), category.defaultEnabled}};
        if (category.srsUrl) {
            map.insert(QStringLiteral("srsUrl"), *category.srsUrl);
        }
        list.append(map);
    }
    return list;
}

QVariantList TunnelController::ruleGroupsList() const {
    QVariantList list;
    list.reserve(_ruleGroups.size());
    for (const RuleGroup& group : _ruleGroups) {
        list.append(QVariantMap{{QStringLiteral("key"), group.key},
                                {QStringLiteral("nameZh"), group.nameZh},
                                {QStringLiteral("nameEn"), group.nameEn}});
    }
    return list;
}

bool TunnelController::needsReconnect() const {
    if (_phase != TunnelPhase::Connected) {
        return false;
    }
    const QSet<QString> selected(_selectedCategories.cbegin(), _selectedCategories.cend());
    const QSet<QString> connected(_connectedCategories.cbegin(), _connectedCategories.cend());
    // Compared as sets, so order and duplicates do not count. For example, selected [a, b] against
    // connected [b, a] needs no reconnect.
    return _connSettingsDirty || selected != connected;
}

bool TunnelController::canControlNodes() const {
    return _phase == TunnelPhase::Connected && _backend->control() != nullptr;
}

void TunnelController::_updateDerived() {
    // Each derived flag emits only when its value actually changes.
    if (const bool value = needsReconnect(); value != _needsReconnect) {
        _needsReconnect = value;
        emit needsReconnectChanged();
    }
    if (const bool value = canControlNodes(); value != _canControlNodes) {
        _canControlNodes = value;
        emit canControlNodesChanged();
    }
}

// --- phase -------------------------------------------------------------------

QString TunnelController::_failureText(
    const std::exception_ptr& failure, const QString& inactiveKey,
    const std::function<QString(const std::exception&)>& otherText) {
    // Maps a failure to display text. An `ApiError` with code "entitlement_inactive" gives the
    // translated `inactiveKey`, and any other `ApiError` gives its own message. Other
    // `std::exception`s go to `otherText`, and anything else reaches `otherText` as a
    // runtime_error saying "unknown error".
    try {
        std::rethrow_exception(failure);
    } catch (const ApiError& error) {
        return error.code() == QLatin1String("entitlement_inactive") ? trg(inactiveKey)
                                                                     : error.message();
    } catch (const std::exception& error) {
        return otherText(error);
    } catch (...) {
        return otherText(std::runtime_error("unknown error"));
    }
}

// Returns whether the phase changed, so callers can still emit `phaseChanged` when only the error
// or the connect time changed.
bool TunnelController::_setPhase(TunnelPhase phase) {
    if (phase == _phase) {
        return false;
    }
    qDebug().noquote() << "[tunnel] phase:" << tunnelPhaseName(_phase) << "→"
                       << tunnelPhaseName(phase);
    _phase = phase;
    emit phaseChanged();
    return true;
}

void TunnelController::_fail(const QString& message) {
    _stopHeartbeat();
    const bool detailsChanged = _errorMessage != message || _connectedAt;
    _errorMessage = message;
    _connectedAt.reset();
    // Already in Error with a new message: the phase stays, but the views must still refresh. For
    // example, Error "A" followed by fault "B" emits once.
    if (!_setPhase(TunnelPhase::Error) && detailsChanged) {
        emit phaseChanged();
    }
}

void TunnelController::_updateCurrentNode() {
    const std::optional<QString> name =
        _preferredNode == kAutoNodeTag ? _resolvedNode : _preferredNode;
    if (!name) {
        _currentNode.reset();
        return;
    }
    _currentNode = NodeInfo{*name, _latencies.value(*name)};
}

// --- connection ----------------------------------------------------------------

QCoro::Task<> TunnelController::connect() {
    // Only Disconnected or Error can start a connection; a call in any other phase is ignored.
    if (_phase != TunnelPhase::Disconnected && _phase != TunnelPhase::Error) {
        co_return;
    }
    const quint64 attempt = ++_attempt;
    _errorMessage.reset();
    _setPhase(TunnelPhase::FetchingConfig);
    co_await _establish(attempt);
}

QCoro::Task<> TunnelController::retry() {
    return connect();
}

QCoro::Task<> TunnelController::reconnect() {
    // Runs from any other phase, Disconnected included: the tunnel is shut down, then established
    // again under the new attempt number.
    if (_phase == TunnelPhase::Reconnecting) {
        co_return;
    }
    const quint64 attempt = ++_attempt;
    QPointer<TunnelController> self(this);
    _connectedAt.reset();
    _errorMessage.reset();
    _setPhase(TunnelPhase::Reconnecting);
    co_await _shutDown();
    if (!self || _abandoned(attempt)) {
        co_return;
    }
    co_await _establish(attempt);
}

QCoro::Task<> TunnelController::_establish(quint64 attempt) {
    QPointer<TunnelController> self(this);
    std::optional<QString> failure;
    try {
        // False means the attempt was abandoned, and then nothing here is touched.
        if (!co_await _runAttempt(attempt)) {
            co_return;
        }
    } catch (...) {
        failure = _failureText(
            std::current_exception(), QStringLiteral("tunnel.entitlementInactive"),
            [](const std::exception& error) {
                if (const auto* start = dynamic_cast<const TunnelStartException*>(&error)) {
                    return start->message();
                }
                qDebug().noquote() << "[tunnel] connect failed: " << error.what();
                return friendlyTunnelError(QString::fromUtf8(error.what()));
            });
    }
    // A stale attempt's error must not overwrite the phase of a newer attempt or of a disconnect.
    if (!self || _abandoned(attempt)) {
        co_return;
    }
    if (failure) {
        _fail(*failure);
        co_return;
    }
    _connectedAt = QDateTime::currentDateTime();
    // This snapshot is what `needsReconnect` compares against; clearing the dirty flag makes it
    // false again.
    _connectedCategories = _selectedCategories;
    _connSettingsDirty = false;
    // Emitted even without a phase change, so that the new connect time reaches the views.
    if (!_setPhase(TunnelPhase::Connected)) {
        emit phaseChanged();
    }
    _startHeartbeat();
    _startSelectionPoll();
}

QCoro::Task<bool> TunnelController::_runAttempt(quint64 attempt) {
    QPointer<TunnelController> self(this);
    const auto gone = [&] { return !self || _abandoned(attempt); };

    Json config = co_await _api.config();
    if (gone()) {
        co_return false;
    }
    // The nodes come from the fetched config before the preferred node and the settings are
    // applied to it.
    _setNodes(config);
    const PipelineSettings settings = _pipelineSettings();
    applyPreferredNode(config, settings);
    applyMode(config, settings);
    applyConnSettings(config, settings);
#ifdef Q_OS_LINUX
    // The in-process question is the backend's; here only whether an adapter
    // can be had at all.
    if (decideCapture(hasTunInbound(config), false, _captureProbe()) == CaptureRun::systemProxy) {
        applySystemProxyMode(config);
        qDebug().noquote() << "[tunnel] full capture is not available here (no /dev/net/tun, "
                              "or kenvor-proxy lacks cap_net_admin): connecting with the "
                              "system proxy";
        // The notice is given once in the controller's lifetime, however many attempts fall back.
        if (!_captureNoticeGiven) {
            _captureNoticeGiven = true;
            emit captureNotice(trg(QStringLiteral("tunnel.systemProxyFallback")));
        }
    }
#endif
    _backend->preflight();
    const ClashApiEndpoint endpoint = co_await pickClashEndpoint();
    if (gone()) {
        co_return false;
    }
    injectClashApi(config, endpoint);
    const QString directory = supportDirectory();

    // An abandoned attempt may still be downloading rule sets, writing the file
    // or starting the backend: one attempt at a time goes through the rest.
    co_await _attemptGate.wait();
    // Checked before `reset`, so a stale attempt never takes the gate from a live one.
    if (gone()) {
        co_return false;
    }
    _attemptGate.reset();
    // The gate reopens on every exit from here on, including exceptions and early returns.
    const GateRelease release(&_attemptGate);

    co_await localizeRuleSets(config);
    if (gone()) {
        co_return false;
    }
    injectCacheFile(config, directory);
    injectLogFile(config, directory);
    QString configPath = writeConfig(config, directory);
    // A reconnect shows its own phase until it ends.
    if (_phase != TunnelPhase::Reconnecting) {
        _setPhase(TunnelPhase::Starting);
    }

    TunnelBackend* backend = _backend.get();
    // Built before the await: g++ 12 destroys temporaries made inside one twice.
    std::optional<ClashApiEndpoint> startEndpoint = endpoint;
    const TunnelSessionInfo sessionInfo;
    // Tries are counted from 1. A failure is raised when the third try fails or when the port is
    // free again, which shows the failure had another cause. Otherwise a new port is picked and
    // the config rewritten. For example, a taken port on try 1 leads to a second start on a new
    // port.
    for (int tries = 1;; ++tries) {
        std::exception_ptr failure;
        try {
            co_await backend->start(configPath, startEndpoint, sessionInfo);
        } catch (...) {
            failure = std::current_exception();
        }
        if (gone()) {
            // Disconnected meanwhile: what this attempt started must not run on.
            if (self && !failure) {
                co_await backend->stop();
            }
            co_return false;
        }
        if (!failure) {
            co_return true;
        }
        // The control port was free when it was picked; another program can
        // take it before the core listens on it, and the core then cannot start.
        if (tries == kControlPortTries || loopbackPortIsFree(startEndpoint->port)) {
            std::rethrow_exception(failure);
        }
        qDebug().noquote() << QStringLiteral("[tunnel] control port %1 was taken; trying another")
                                  .arg(startEndpoint->port);
        startEndpoint = co_await pickClashEndpoint();
        if (gone()) {
            co_return false;
        }
        injectClashApi(config, *startEndpoint);
        configPath = writeConfig(config, directory);
    }
}

QCoro::Task<> TunnelController::disconnect() {
    QPointer<TunnelController> self(this);
    // Bumped before the shutdown, so an attempt in flight gives up at its next check.
    ++_attempt;
    co_await _shutDown();
    if (!self) {
        co_return;
    }
    const bool cleared = _connectedAt || _errorMessage;
    _connectedAt.reset();
    _errorMessage.reset();
    // Already Disconnected but with a connect time or an error cleared: the views must still
    // refresh.
    if (!_setPhase(TunnelPhase::Disconnected) && cleared) {
        emit phaseChanged();
    }
}

QCoro::Task<> TunnelController::_shutDown() {
    QPointer<TunnelController> self(this);
    _stopHeartbeat();
    _stopSelectionPoll();
    try {
        co_await _backend->stop();
    } catch (const std::exception& error) {
        // A stop failure is only logged; the local state is still cleared.
        qDebug().noquote() << "[tunnel] stopping failed:" << error.what();
    }
    if (!self) {
        co_return;
    }
    if (_stats != ConnectionStats{}) {
        _stats = ConnectionStats{};
        emit statsChanged();
    }
    const bool hadRunResults = !_latencies.isEmpty() || _resolvedNode;
    const std::optional<NodeInfo> shown = _currentNode;
    _latencies.clear();
    _resolvedNode.reset();
    // With the resolved node gone, an auto preference shows no current node until the core
    // resolves one again.
    _updateCurrentNode();
    if (hadRunResults || _currentNode != shown) {
        emit nodesChanged();
    }
}

QCoro::Task<> TunnelController::refreshSelection() {
    const std::shared_ptr<ClashApiClient> control = _backend->control();
    if (!control) {
        co_return;
    }
    QPointer<TunnelController> self(this);
    const std::optional<ProxySelection> selection = co_await control->selection();
    // An empty selection, or a controller destroyed during the await, leaves the current node as
    // it is.
    if (!self || !selection) {
        co_return;
    }
    _preferredNode = selection->selected;
    _resolvedNode = selection->resolved;
    _updateCurrentNode();
    emit nodesChanged();
}

void TunnelController::_setNodes(const Json& config) {
    _nodes = parseNodes(config);
    _autoNode = parseAutoNode(config);
    // Latencies of nodes missing from the new config are dropped.
    dropVanishedLatencies(_latencies, _nodes);
    emit nodesChanged();
}

PipelineSettings TunnelController::_pipelineSettings() const {
    return {_preferredNode, _mode, _categories, _selectedCategories, _bypassLan, _customDns};
}

// --- heartbeat and selection poll ------------------------------------------------

void TunnelController::_startHeartbeat() {
    _heartbeat.start(_timing.heartbeat);
}

void TunnelController::_stopHeartbeat() {
    _heartbeat.stop();
}

QCoro::Task<> TunnelController::_beat() {
    // A stray tick outside Connected stops the timer and checks nothing.
    if (_phase != TunnelPhase::Connected) {
        _stopHeartbeat();
        co_return;
    }
    QPointer<TunnelController> self(this);
    SessionCheck check;
    try {
        check = co_await _api.sessionCheck();
    } catch (const std::exception& error) {
        qDebug().noquote() << "[tunnel] heartbeat failed:" << error.what();
        // A failed check keeps the tunnel up; only an answer that fails the check ends it.
        co_return;
    }
    if (!self || check.ok || _phase != TunnelPhase::Connected) {
        co_return;
    }
    _stopHeartbeat();
    co_await disconnect();
    if (!self) {
        co_return;
    }
    // Set after the disconnect, and `phaseChanged` is emitted again, so that the views see the
    // reason once the phase is already Disconnected.
    _sessionInvalid = check.reason.value_or(QStringLiteral("signed_out"));
    emit phaseChanged();
}

void TunnelController::_startSelectionPoll() {
    _stopSelectionPoll();
    // Without a control client there is nothing to poll.
    if (!_backend->control()) {
        return;
    }
    detached(refreshSelection());
    _pollTicks = 0;
    _selectionPoll.start(_timing.selectionPollTick);
}

void TunnelController::_stopSelectionPoll() {
    _selectionPoll.stop();
}

void TunnelController::_onSelectionPollTick() {
    ++_pollTicks;
    if (_phase != TunnelPhase::Connected) {
        _stopSelectionPoll();
        return;
    }
    // Every tick until the node in use is known, every tenth after that.
    if (_currentNode && _pollTicks % 10 != 0) {
        return;
    }
    detached(refreshSelection());
}

QString TunnelController::_sessionNotePath() {
    return supportDirectory() + QDir::separator() + QStringLiteral("session-stop.json");
}

QCoro::Task<> TunnelController::consumeNativeSessionNote() {
    QPointer<TunnelController> self(this);
    try {
        const QString notePath = _sessionNotePath();
        const std::optional<QString> note = co_await _backend->takeSessionNote(notePath);
        // A missing or empty note means there is no reason to show.
        if (!self || !note || note->isEmpty()) {
            co_return;
        }
        _sessionInvalid = *note;
        emit phaseChanged();
    } catch (const std::exception& error) {
        qDebug().noquote() << "[tunnel] session note not read:" << error.what();
    }
}

// --- backend streams -------------------------------------------------------------

void TunnelController::_onStats(const ConnectionStats& figure) {
    _stats = figure;
    emit statsChanged();
}

void TunnelController::_onFault(const TunnelFault& fault) {
    _fail(fault.message);
}

void TunnelController::_onNativeStopReason(const QString& reason) {
    _stopHeartbeat();
    // The reason is set at once, before the detached disconnect finishes.
    detached(disconnect());
    _sessionInvalid = reason;
    emit phaseChanged();
}

// --- connection settings -----------------------------------------------------

void TunnelController::setCustomDns(const QString& address) {
    const QString trimmed = address.trimmed();
    // Surrounding blanks are trimmed, and a blank address means no custom DNS.
    _setConnPref(
        [&] { _customDns = trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed); });
}

void TunnelController::setConnectOnLaunch(bool value) {
    // Not routed through `_setConnPref`, so changing it never marks the connection for reconnect.
    _connectOnLaunch = value;
    _persistSettings();
    emit settingsChanged();
}

void TunnelController::_setConnPref(const std::function<void()>& change) {
    change();
    // While not connected, the next connect reads the new settings through `_pipelineSettings`, so
    // no flag is needed.
    if (_phase == TunnelPhase::Connected) {
        _connSettingsDirty = true;
    }
    _persistSettings();
    emit settingsChanged();
}

void TunnelController::clearSessionInvalid() {
    if (!_sessionInvalid) {
        return;
    }
    _sessionInvalid.reset();
    emit phaseChanged();
}

// --- preferences ---------------------------------------------------------------

void TunnelController::_loadPrefs() {
    // A read failure is only logged; the fields not yet read keep their defaults.
    try {
        const Prefs prefs;
        appendUnique(_favorites, prefs.favNodes());
        if (const QString preferred = prefs.preferredNode(); !preferred.isEmpty()) {
            _preferredNode = preferred;
            _updateCurrentNode();
        }
        // Only application routing exists; a stored mode is not followed.
        _mode = RoutingMode::app;
        if (const auto categories = prefs.routeCategories()) {
            appendUnique(_selectedCategories, *categories);
            // Only set when stored categories exist.
            _categoriesInitialized = true;
        }
        _bypassLan = prefs.bypassLan();
        _connectOnLaunch = prefs.connectOnLaunch();
        _customDns = prefs.customDns();
    } catch (const std::exception& error) {
        qDebug().noquote() << "[tunnel] reading the preferences failed:" << error.what();
    }
    // Completed on success and on failure, so awaiting `prefsLoaded` never hangs on a read error.
    _prefsDone.complete();
    emit nodesChanged();
    emit categoriesChanged();
    emit settingsChanged();
}

void TunnelController::_persistSettings() {
    Prefs prefs;
    prefs.setBypassLan(_bypassLan);
    prefs.setConnectOnLaunch(_connectOnLaunch);
    prefs.setCustomDns(_customDns);
}

void TunnelController::_persistPreferred() {
    Prefs().setPreferredNode(_preferredNode);
}

void TunnelController::_persistFavorites() {
    Prefs().setFavNodes(_favorites);
}

void TunnelController::_persistCategories() {
    Prefs().setRouteCategories(_selectedCategories);
}

}  // namespace kenvor
