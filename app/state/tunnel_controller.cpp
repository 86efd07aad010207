#include "app/state/tunnel_controller.h"

#include <QCoroSignal>
#include <QDebug>
#include <QDir>
#include <QMetaEnum>
#include <QPointer>
#include <QSet>

#include "app/core/api_client.h"
#include "app/core/i18n.h"
#include "app/core/prefs.h"
#include "app/tunnel/tunnel_error.h"

namespace kenvor {

namespace {

const QString kFavNodesKey = QStringLiteral("kenvor.favNodes");
const QString kPreferredNodeKey = QStringLiteral("kenvor.preferredNode");
const QString kRoutingModeKey = QStringLiteral("kenvor.routingMode");
const QString kRouteCategoriesKey = QStringLiteral("kenvor.routeCategories");
const QString kBypassLanKey = QStringLiteral("kenvor.bypassLan");
const QString kConnectOnLaunchKey = QStringLiteral("kenvor.connectOnLaunch");
const QString kCustomDnsKey = QStringLiteral("kenvor.customDns");

// Opens a gate when it goes out of scope.
class GateRelease {
public:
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

QCoro::Task<> SharedCompletion::wait() {
    while (!_done) {
        co_await qCoro(this, &SharedCompletion::completed);
    }
}

TunnelController::TunnelController(Api& api, std::unique_ptr<TunnelBackend> backend,
                                   QObject* parent)
    : QObject(parent), _api(api), _backend(std::move(backend)) {
    _heartbeat.setTimerType(Qt::PreciseTimer);
    _selectionPoll.setTimerType(Qt::PreciseTimer);
    QObject::connect(&_heartbeat, &QTimer::timeout, this, [this] { _beat(); });
    QObject::connect(&_selectionPoll, &QTimer::timeout, this,
                     &TunnelController::_onSelectionPollTick);
    QObject::connect(_backend.get(), &TunnelBackend::stats, this, &TunnelController::_onStats);
    QObject::connect(_backend.get(), &TunnelBackend::faults, this, &TunnelController::_onFault);
    QObject::connect(_backend.get(), &TunnelBackend::nativeStopReasons, this,
                     &TunnelController::_onNativeStopReason);
    _loadPrefs();
}

QString TunnelController::phaseName() const {
    return QString::fromLatin1(QMetaEnum::fromType<TunnelPhase>().valueToKey(int(_phase)));
}

TunnelController::~TunnelController() {
    dispose();
}

void TunnelController::dispose() {
    if (_disposed) {
        return;
    }
    _disposed = true;
    ++_attempt;
    _stopHeartbeat();
    _stopSelectionPoll();
    QObject::disconnect(_backend.get(), nullptr, this, nullptr);
    // The backend's own dispose stops it without waiting.
    _backend->dispose();
}

QCoro::Task<> TunnelController::prefsLoaded() {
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
    return QStringLiteral("app");
}

QVariantMap TunnelController::currentNodeMap() const {
    if (!_currentNode) {
        return {};
    }
    QVariantMap map{{QStringLiteral("tag"), _currentNode->tag}};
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
    if (_phase != TunnelPhase::connected) {
        return false;
    }
    const QSet<QString> selected(_selectedCategories.cbegin(), _selectedCategories.cend());
    const QSet<QString> connected(_connectedCategories.cbegin(), _connectedCategories.cend());
    return _connSettingsDirty || selected != connected;
}

bool TunnelController::canControlNodes() const {
    return _phase == TunnelPhase::connected && _backend->control() != nullptr;
}

// --- phase -------------------------------------------------------------------

QString TunnelController::_failureText(
    const std::exception_ptr& failure, const QString& inactiveKey,
    const std::function<QString(const std::exception&)>& otherText) {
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

void TunnelController::_setPhase(TunnelPhase phase) {
    _phase = phase;
    emit changed();
}

void TunnelController::_fail(const QString& message) {
    _stopHeartbeat();
    _errorMessage = message;
    _connectedAt.reset();
    _setPhase(TunnelPhase::error);
}

void TunnelController::_updateCurrentNode() {
    const std::optional<QString> name =
        _preferredNode == QLatin1String("auto") ? _resolvedNode : _preferredNode;
    if (!name) {
        _currentNode.reset();
        return;
    }
    _currentNode = NodeInfo{*name, _latencies.value(*name)};
}

// --- connection ----------------------------------------------------------------

QCoro::Task<> TunnelController::connect() {
    if (_phase != TunnelPhase::disconnected && _phase != TunnelPhase::error) {
        co_return;
    }
    const quint64 attempt = ++_attempt;
    QPointer<TunnelController> self(this);
    _errorMessage.reset();
    _setPhase(TunnelPhase::fetchingConfig);

    std::optional<QString> failure;
    try {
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
    if (!self || _abandoned(attempt)) {
        co_return;
    }
    if (failure) {
        _fail(*failure);
        co_return;
    }
    _connectedAt = QDateTime::currentDateTime();
    _connectedCategories = _selectedCategories;
    _connSettingsDirty = false;
    _setPhase(TunnelPhase::connected);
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
    _setNodes(parseNodes(config));
    _autoNode = parseAutoNode(config);
    _applyPreferredNode(config);
    _applyMode(config);
    _applyConnSettings(config);
    _backend->preflight();
    const ClashApiEndpoint endpoint = co_await _pickClashEndpoint();
    if (gone()) {
        co_return false;
    }
    _injectClashApi(config, endpoint);
    const QString directory = _supportDirectory();

    // An abandoned attempt may still be downloading rule sets, writing the file
    // or starting the backend: one attempt at a time goes through the rest.
    co_await _attemptGate.wait();
    if (gone()) {
        co_return false;
    }
    _attemptGate.reset();
    const GateRelease release(&_attemptGate);

    co_await _localizeRuleSets(config);
    if (gone()) {
        co_return false;
    }
    _injectCacheFile(config, directory);
    _injectLogFile(config, directory);
    const QString configPath = _writeConfig(config, directory);
    _setPhase(TunnelPhase::starting);

    TunnelBackend* backend = _backend.get();
    // Built before the await: g++ 12 destroys temporaries made inside one twice.
    const std::optional<ClashApiEndpoint> startEndpoint = endpoint;
    const TunnelSessionInfo sessionInfo;
    try {
        co_await backend->start(configPath, startEndpoint, sessionInfo);
    } catch (...) {
        if (gone()) {
            co_return false;
        }
        throw;
    }
    if (gone()) {
        // Disconnected meanwhile: what this attempt started must not run on.
        if (self) {
            co_await backend->stop();
        }
        co_return false;
    }
    co_return true;
}

QCoro::Task<> TunnelController::retry() {
    return connect();
}

QCoro::Task<> TunnelController::disconnect() {
    QPointer<TunnelController> self(this);
    ++_attempt;
    _stopHeartbeat();
    _stopSelectionPoll();
    try {
        co_await _backend->stop();
    } catch (const std::exception& error) {
        qDebug().noquote() << "[tunnel] stopping failed:" << error.what();
    }
    if (!self) {
        co_return;
    }
    _connectedAt.reset();
    _stats = ConnectionStats{};
    _errorMessage.reset();
    _latencies.clear();
    _resolvedNode.reset();
    _updateCurrentNode();
    _setPhase(TunnelPhase::disconnected);
}

QCoro::Task<> TunnelController::refreshSelection() {
    const std::shared_ptr<ClashApiClient> control = _backend->control();
    if (!control) {
        co_return;
    }
    QPointer<TunnelController> self(this);
    const std::optional<ProxySelection> selection = co_await control->selection();
    if (!self || !selection) {
        co_return;
    }
    _preferredNode = selection->selected;
    _resolvedNode = selection->resolved;
    _updateCurrentNode();
    emit changed();
}

// --- heartbeat and selection poll ------------------------------------------------

void TunnelController::_startHeartbeat() {
    _heartbeat.start(_timing.heartbeat);
}

void TunnelController::_stopHeartbeat() {
    _heartbeat.stop();
}

QCoro::Task<> TunnelController::_beat() {
    if (_phase != TunnelPhase::connected) {
        _stopHeartbeat();
        co_return;
    }
    QPointer<TunnelController> self(this);
    SessionCheck check;
    try {
        check = co_await _api.sessionCheck();
    } catch (const std::exception& error) {
        qDebug().noquote() << "[tunnel] heartbeat failed:" << error.what();
        co_return;
    }
    if (!self || check.ok || _phase != TunnelPhase::connected) {
        co_return;
    }
    _stopHeartbeat();
    co_await disconnect();
    if (!self) {
        co_return;
    }
    _sessionInvalid = check.reason.value_or(QStringLiteral("signed_out"));
    emit changed();
}

void TunnelController::_startSelectionPoll() {
    _stopSelectionPoll();
    if (!_backend->control()) {
        return;
    }
    refreshSelection();
    _pollTicks = 0;
    _selectionPoll.start(_timing.selectionPollTick);
}

void TunnelController::_stopSelectionPoll() {
    _selectionPoll.stop();
}

void TunnelController::_onSelectionPollTick() {
    ++_pollTicks;
    if (_phase != TunnelPhase::connected) {
        _stopSelectionPoll();
        return;
    }
    // Every tick until the node in use is known, every tenth after that.
    if (_currentNode && _pollTicks % 10 != 0) {
        return;
    }
    refreshSelection();
}

QString TunnelController::_sessionNotePath() {
    return _supportDirectory() + QDir::separator() + QStringLiteral("session-stop.json");
}

QCoro::Task<> TunnelController::consumeNativeSessionNote() {
    QPointer<TunnelController> self(this);
    try {
        const QString notePath = _sessionNotePath();
        const std::optional<QString> note = co_await _backend->takeSessionNote(notePath);
        if (!self || !note || note->isEmpty()) {
            co_return;
        }
        _sessionInvalid = *note;
        emit changed();
    } catch (const std::exception& error) {
        qDebug().noquote() << "[tunnel] session note not read:" << error.what();
    }
}

// --- backend streams -------------------------------------------------------------

void TunnelController::_onStats(const ConnectionStats& figure) {
    _stats = figure;
    emit changed();
}

void TunnelController::_onFault(const TunnelFault& fault) {
    _fail(fault.message);
}

void TunnelController::_onNativeStopReason(const QString& reason) {
    _stopHeartbeat();
    disconnect();
    _sessionInvalid = reason;
    emit changed();
}

// --- connection settings -----------------------------------------------------

void TunnelController::setCustomDns(const QString& address) {
    const QString trimmed = address.trimmed();
    _setConnPref(
        [&] { _customDns = trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed); });
}

void TunnelController::setConnectOnLaunch(bool value) {
    _connectOnLaunch = value;
    _persistSettings();
    emit changed();
}

void TunnelController::_setConnPref(const std::function<void()>& change) {
    change();
    if (_phase == TunnelPhase::connected) {
        _connSettingsDirty = true;
    }
    _persistSettings();
    emit changed();
}

void TunnelController::clearSessionInvalid() {
    if (!_sessionInvalid) {
        return;
    }
    _sessionInvalid.reset();
    emit changed();
}

// --- preferences ---------------------------------------------------------------

void TunnelController::_loadPrefs() {
    try {
        Prefs prefs;
        if (const auto favorites = prefs.getStringList(kFavNodesKey)) {
            appendUnique(_favorites, *favorites);
        }
        if (const auto preferred = prefs.getString(kPreferredNodeKey);
            preferred && !preferred->isEmpty()) {
            _preferredNode = *preferred;
            _updateCurrentNode();
        }
        // Only application routing exists; a stored mode is not followed.
        (void)prefs.getString(kRoutingModeKey);
        _mode = RoutingMode::app;
        if (const auto categories = prefs.getStringList(kRouteCategoriesKey)) {
            appendUnique(_selectedCategories, *categories);
            _categoriesInitialized = true;
        }
        _bypassLan = prefs.getBool(kBypassLanKey).value_or(true);
        _connectOnLaunch = prefs.getBool(kConnectOnLaunchKey).value_or(false);
        _customDns = prefs.getString(kCustomDnsKey);
    } catch (const std::exception& error) {
        qDebug().noquote() << "[tunnel] reading the preferences failed:" << error.what();
    }
    _prefsDone.complete();
    emit changed();
}

void TunnelController::_persistSettings() {
    Prefs prefs;
    prefs.setBool(kBypassLanKey, _bypassLan);
    prefs.setBool(kConnectOnLaunchKey, _connectOnLaunch);
    if (_customDns) {
        prefs.setString(kCustomDnsKey, *_customDns);
    } else {
        prefs.remove(kCustomDnsKey);
    }
    prefs.sync();
}

void TunnelController::_persistPreferred() {
    Prefs prefs;
    prefs.setString(kPreferredNodeKey, _preferredNode);
    prefs.sync();
}

void TunnelController::_persistFavorites() {
    Prefs prefs;
    prefs.setStringList(kFavNodesKey, _favorites);
    prefs.sync();
}

void TunnelController::_persistCategories() {
    Prefs prefs;
    prefs.setStringList(kRouteCategoriesKey, _selectedCategories);
    prefs.sync();
}

}  // namespace kenvor
