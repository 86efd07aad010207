#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "app/models/json_reader.h"
#include "app/models/models.h"
#include "app/platform/full_capture.h"
#include "app/services/api.h"
#include "app/tunnel/clash_api_client.h"
#include "app/tunnel/config_pipeline.h"
#include "app/tunnel/connection_stats.h"
#include "app/tunnel/latency_tester.h"
#include "app/tunnel/nodes.h"
#include "app/tunnel/tunnel_backend.h"

namespace kenvor {

// The node the traffic goes through now.
struct NodeInfo {
    QString tag;
    std::optional<int> latencyMs;

    bool operator==(const NodeInfo&) const = default;
};

// A flag that any number of coroutines can wait for; it can be armed again.
class SharedCompletion : public QObject {
    Q_OBJECT

public:
    explicit SharedCompletion(bool done = false, QObject* parent = nullptr);

    bool isDone() const { return _done; }
    void complete();
    void reset() { _done = false; }
    // Returns once the flag is set (at once when it already is).
    QCoro::Task<> wait();

signals:
    void completed();

private:
    bool _done;
};

// The one owner of the tunnel: its phase, the node list and latencies, the
// routing categories, the connection settings and the running proxy core
// behind a TunnelBackend. Each concern announces its own changes: phase and
// error, nodes and selection, categories, connection settings and traffic.
//
// The coroutine operations are started by the screens and the command-line
// client; callers keep the controller alive until an awaited operation ends.
class TunnelController : public QObject {
    Q_OBJECT
    // QML compares it with the values of TunnelPhase (module Kenvor.State).
    Q_PROPERTY(kenvor::TunnelController::TunnelPhase phase READ phase NOTIFY phaseChanged)
    // Empty texts stand for absent values in the text properties below.
    Q_PROPERTY(QString errorMessage READ errorMessageText NOTIFY phaseChanged)
    Q_PROPERTY(QString sessionInvalid READ sessionInvalidText NOTIFY phaseChanged)
    // Invalid while not connected.
    Q_PROPERTY(QDateTime connectedAt READ connectedAtValue NOTIFY phaseChanged)
    // "smart", "global" or "app"; always "app".
    Q_PROPERTY(QString mode READ modeName CONSTANT)
    // {tag, latencyMs}; latencyMs is missing when unknown; an empty map when
    // there is no current node.
    Q_PROPERTY(QVariantMap currentNode READ currentNodeMap NOTIFY nodesChanged)
    // [{tag, server, serverPort, region, flag}] in the service's order; server
    // and serverPort are missing when the node has none.
    Q_PROPERTY(QVariantList nodes READ nodesList NOTIFY nodesChanged)
    // tag → milliseconds, or null for a failed test; untested tags are missing.
    Q_PROPERTY(QVariantMap latencies READ latenciesMap NOTIFY nodesChanged)
    Q_PROPERTY(bool loadingNodes READ loadingNodes NOTIFY nodesChanged)
    Q_PROPERTY(bool testing READ testing NOTIFY nodesChanged)
    Q_PROPERTY(bool nodesPrepared READ nodesPrepared NOTIFY nodesChanged)
    Q_PROPERTY(QString nodesError READ nodesErrorText NOTIFY nodesChanged)
    Q_PROPERTY(QString preferredNode READ preferredNode NOTIFY nodesChanged)
    Q_PROPERTY(QString resolvedNode READ resolvedNodeText NOTIFY nodesChanged)
    // The automatic-selection group's tag.
    Q_PROPERTY(QString autoNode READ autoNodeTag NOTIFY nodesChanged)
    // In the order they were marked.
    Q_PROPERTY(QStringList favorites READ favorites NOTIFY nodesChanged)
    Q_PROPERTY(int favoriteCount READ favoriteCount NOTIFY nodesChanged)
    // [{key, type, nameZh, nameEn, locked, defaultEnabled, srsUrl}] in the
    // service's order; srsUrl is missing when the category has none.
    Q_PROPERTY(QVariantList categories READ categoriesList NOTIFY categoriesChanged)
    // [{key, nameZh, nameEn}]
    Q_PROPERTY(QVariantList ruleGroups READ ruleGroupsList NOTIFY categoriesChanged)
    Q_PROPERTY(bool loadingCategories READ loadingCategories NOTIFY categoriesChanged)
    Q_PROPERTY(bool categoriesInitialized READ categoriesInitialized NOTIFY categoriesChanged)
    Q_PROPERTY(QString categoriesError READ categoriesErrorText NOTIFY categoriesChanged)
    // In the order they were switched on.
    Q_PROPERTY(QStringList selectedCategories READ selectedCategories NOTIFY categoriesChanged)
    Q_PROPERTY(bool bypassLan READ bypassLan NOTIFY settingsChanged)
    Q_PROPERTY(QString customDns READ customDnsText WRITE setCustomDns NOTIFY settingsChanged)
    Q_PROPERTY(
        bool connectOnLaunch READ connectOnLaunch WRITE setConnectOnLaunch NOTIFY settingsChanged)
    // {upRate, downRate, upTotal, downTotal}
    Q_PROPERTY(QVariantMap stats READ statsMap NOTIFY statsChanged)
    // Derived from the phase, the connection settings and the categories.
    Q_PROPERTY(bool needsReconnect READ needsReconnect NOTIFY needsReconnectChanged)
    // Derived from the phase and the backend.
    Q_PROPERTY(bool canControlNodes READ canControlNodes NOTIFY canControlNodesChanged)

public:
    enum class TunnelPhase {
        Disconnected,
        FetchingConfig,
        Starting,
        Connected,
        Reconnecting,
        Error
    };
    Q_ENUM(TunnelPhase)

    // The intervals of the periodic work. Production uses the defaults; tests
    // and the command-line client's hidden test option shorten them.
    struct Timing {
        std::chrono::milliseconds heartbeat{30000};
        std::chrono::milliseconds selectionPollTick{1000};
    };

    // Reads the stored preferences (see prefsLoaded) and listens to the
    // backend's streams.
    TunnelController(Api& api, std::unique_ptr<TunnelBackend> backend, QObject* parent = nullptr);
    ~TunnelController() override;

    void setTiming(const Timing& timing) { _timing = timing; }
    const Timing& timing() const { return _timing; }
    // What the machine allows for full capture; by default it looks at this
    // machine (once per connection).
    void setCaptureProbe(std::function<CaptureSupport()> probe) {
        _captureProbe = std::move(probe);
    }

    // Stops the timers and the backend (without waiting), disposes the backend
    // and stops listening to it. Called by the destructor when not before.
    void dispose();

    // Completes once the stored preferences have been read; any number of
    // callers may wait for it.
    QCoro::Task<> prefsLoaded();

    // --- state ---------------------------------------------------------------
    TunnelPhase phase() const { return _phase; }
    const std::optional<QString>& errorMessage() const { return _errorMessage; }
    const std::optional<QString>& sessionInvalid() const { return _sessionInvalid; }
    RoutingMode mode() const { return _mode; }
    const std::optional<NodeInfo>& currentNode() const { return _currentNode; }
    const ConnectionStats& stats() const { return _stats; }
    const std::optional<QDateTime>& connectedAt() const { return _connectedAt; }
    const QList<KnNode>& nodes() const { return _nodes; }
    const NodeLatencies& latencies() const { return _latencies; }
    bool loadingNodes() const { return _loadingNodes; }
    bool testing() const { return _testing; }
    bool nodesPrepared() const { return _nodesPrepared; }
    const std::optional<QString>& nodesError() const { return _nodesError; }
    const QString& preferredNode() const { return _preferredNode; }
    const std::optional<QString>& resolvedNode() const { return _resolvedNode; }
    const std::optional<KnNode>& autoNode() const { return _autoNode; }
    const QStringList& favorites() const { return _favorites; }
    const QList<RouteCategory>& categories() const { return _categories; }
    const QList<RuleGroup>& ruleGroups() const { return _ruleGroups; }
    bool loadingCategories() const { return _loadingCategories; }
    bool categoriesInitialized() const { return _categoriesInitialized; }
    const std::optional<QString>& categoriesError() const { return _categoriesError; }
    const QStringList& selectedCategories() const { return _selectedCategories; }
    const QStringList& connectedCategories() const { return _connectedCategories; }
    bool bypassLan() const { return _bypassLan; }
    const std::optional<QString>& customDns() const { return _customDns; }
    bool connectOnLaunch() const { return _connectOnLaunch; }
    bool connSettingsDirty() const { return _connSettingsDirty; }
    TunnelBackend& backend() const { return *_backend; }

    // Connected, and a connection setting or the category selection changed
    // since.
    bool needsReconnect() const;
    // Connected with a control client: nodes can be switched live.
    bool canControlNodes() const;

    // --- connection ----------------------------------------------------------
    // Fetches and adapts the configuration, writes it and starts the backend;
    // completes when the attempt has ended (connected or failed). Does nothing
    // unless the phase is disconnected or error. A disconnect meanwhile
    // abandons the attempt: what it started is stopped and it never connects.
    QCoro::Task<> connect();
    // The same as connect; offered after a failure.
    QCoro::Task<> retry();
    // Completes when the backend has stopped. Allowed in every phase.
    QCoro::Task<> disconnect();
    // Disconnects and connects again, in the phase reconnecting until the new
    // attempt has ended; nothing while a reconnect runs. A disconnect
    // meanwhile ends it.
    QCoro::Task<> reconnect();
    // Asks the control API which node is in use.
    QCoro::Task<> refreshSelection();

    // --- connection settings -------------------------------------------------
    // Trimmed; an empty text means no custom server.
    Q_INVOKABLE void setCustomDns(const QString& address);
    Q_INVOKABLE void setConnectOnLaunch(bool value);

    // --- signed-in period ----------------------------------------------------
    Q_INVOKABLE void clearSessionInvalid();
    // Takes a stop note that a native tunnel service left behind. Never raises.
    QCoro::Task<> consumeNativeSessionNote();

    // --- nodes ---------------------------------------------------------------
    // Fetches the service configuration only to read the nodes.
    QCoro::Task<> loadNodes();
    // Loads and tests the nodes once per signed-in period.
    QCoro::Task<> prepareNodesOnce();
    // The next prepareNodesOnce runs again (sign-out).
    Q_INVOKABLE void resetNodePreparation();
    // Measures every node's latency, twelve at a time.
    QCoro::Task<> testAll();
    // Stores the choice; true only when the running proxy core accepted the
    // switch.
    QCoro::Task<bool> selectNode(QString tag);
    // Completes when stored.
    QCoro::Task<> toggleFavorite(QString tag);
    Q_INVOKABLE bool isFavorite(const QString& tag) const { return _favorites.contains(tag); }
    int favoriteCount() const { return static_cast<int>(_favorites.size()); }

    // --- routing categories --------------------------------------------------
    // Failures end up in categoriesError.
    QCoro::Task<> loadCategories();
    Q_INVOKABLE void setCategories(const QStringList& keys, bool value);
    Q_INVOKABLE void toggleCategory(const QString& key);
    // Adds the service's default categories to the selection.
    QCoro::Task<> restoreDefaultCategories();
    Q_INVOKABLE bool isCategorySelected(const QString& key) const {
        return _selectedCategories.contains(key);
    }

signals:
    // The phase, errorMessage, sessionInvalid or connectedAt.
    void phaseChanged();
    // The nodes, their latencies, the node choice, the favourites and the
    // flags of the node operations.
    void nodesChanged();
    // The categories, the rule groups, the selection and the flags of loading.
    void categoriesChanged();
    // bypassLan, customDns or connectOnLaunch.
    void settingsChanged();
    // The traffic figures.
    void statsChanged();
    void needsReconnectChanged();
    void canControlNodesChanged();
    // Once per run: a full-capture document connected in system-proxy mode,
    // with how to enable full capture.
    void captureNotice(const QString& text);

private:
    // Property forms of the state.
    QString errorMessageText() const { return _errorMessage.value_or(QString()); }
    QString sessionInvalidText() const { return _sessionInvalid.value_or(QString()); }
    QString modeName() const;
    QVariantMap currentNodeMap() const;
    QVariantMap statsMap() const;
    QDateTime connectedAtValue() const { return _connectedAt.value_or(QDateTime()); }
    QVariantList nodesList() const;
    QVariantMap latenciesMap() const;
    QString nodesErrorText() const { return _nodesError.value_or(QString()); }
    QString resolvedNodeText() const { return _resolvedNode.value_or(QString()); }
    QString autoNodeTag() const { return _autoNode ? _autoNode->tag() : QString(); }
    QVariantList categoriesList() const;
    QVariantList ruleGroupsList() const;
    QString categoriesErrorText() const { return _categoriesError.value_or(QString()); }
    QString customDnsText() const { return _customDns.value_or(QString()); }

    // Phase and failures.
    // The text the user reads for a failed request to the service: the fixed
    // text `inactiveKey` when the plan is inactive, the service's message for
    // another error reply, else `otherText` of the error.
    static QString _failureText(const std::exception_ptr& failure, const QString& inactiveKey,
                                const std::function<QString(const std::exception&)>& otherText);
    // Announces a new phase; false (and silence) when it is the current one.
    bool _setPhase(TunnelPhase phase);
    void _fail(const QString& message);
    // Emits the signals of the derived properties whose values changed.
    void _updateDerived();
    void _updateCurrentNode();
    bool _abandoned(quint64 attempt) const { return attempt != _attempt; }
    // Stops the heartbeat, the poll and the backend and clears the traffic
    // figures, the latencies and the resolved node; the phase and its
    // details are left to the caller.
    QCoro::Task<> _shutDown();
    // The attempt's work from fetching the configuration on, until connected
    // or failed; a disconnect meanwhile abandons it.
    QCoro::Task<> _establish(quint64 attempt);
    // The configuration written and the backend started; false when the
    // attempt was abandoned.
    QCoro::Task<bool> _runAttempt(quint64 attempt);

    // Configuration pipeline.
    // The node list of a newly read document; latencies of vanished nodes go.
    void _setNodes(const Json& config);
    PipelineSettings _pipelineSettings() const;

    // Heartbeat and selection poll.
    void _startHeartbeat();
    void _stopHeartbeat();
    QCoro::Task<> _beat();
    void _startSelectionPoll();
    void _stopSelectionPoll();
    void _onSelectionPollTick();
    static QString _sessionNotePath();

    // Backend streams.
    void _onStats(const ConnectionStats& figure);
    void _onFault(const TunnelFault& fault);
    void _onNativeStopReason(const QString& reason);

    // Preferences.
    // The preferences store answers at once; writes that fail are dropped.
    void _loadPrefs();
    void _persistSettings();
    void _setConnPref(const std::function<void()>& change);
    void _persistPreferred();
    void _persistFavorites();
    void _persistCategories();

    // Nodes.
    void _onMeasured(const QString& tag, std::optional<int> latencyMs);
    void _autoPickFastestIfNeeded();

    // Categories.
    void _applyDefaultSelection();
    // Adds or removes one key; true when the selection changed.
    bool _setCategory(const QString& key, bool value);

    Api& _api;
    std::unique_ptr<TunnelBackend> _backend;
    Timing _timing;
    bool _disposed = false;

    TunnelPhase _phase = TunnelPhase::Disconnected;
    std::optional<QString> _errorMessage;
    std::optional<QString> _sessionInvalid;
    RoutingMode _mode = RoutingMode::app;
    std::optional<NodeInfo> _currentNode;
    ConnectionStats _stats;
    std::optional<QDateTime> _connectedAt;

    QList<KnNode> _nodes;
    NodeLatencies _latencies;
    LatencyTester _latencyTester;
    bool _loadingNodes = false;
    bool _testing = false;
    bool _nodesPrepared = false;
    std::optional<QString> _nodesError;
    QString _preferredNode = kAutoNodeTag;
    std::optional<QString> _resolvedNode;
    std::optional<KnNode> _autoNode;
    QStringList _favorites;

    QList<RouteCategory> _categories;
    QList<RuleGroup> _ruleGroups;
    bool _loadingCategories = false;
    bool _categoriesInitialized = false;
    std::optional<QString> _categoriesError;
    QStringList _selectedCategories;
    QStringList _connectedCategories;

    bool _bypassLan = true;
    std::optional<QString> _customDns;
    bool _connectOnLaunch = false;
    bool _connSettingsDirty = false;
    std::function<CaptureSupport()> _captureProbe;
    bool _captureNoticeGiven = false;
    // The derived values last announced.
    bool _needsReconnect = false;
    bool _canControlNodes = false;

    // Every connect and disconnect moves it on; an attempt whose number is no
    // longer current has been abandoned.
    quint64 _attempt = 0;
    // Closed while an attempt localizes rule sets, writes the file and starts
    // the backend (and stops it again when abandoned meanwhile); a later
    // attempt waits for it there.
    SharedCompletion _attemptGate{true};
    SharedCompletion _prefsDone;
    // Children named "heartbeat" and "selectionPoll", so that tests can follow
    // their ticks.
    QTimer _heartbeat{this};
    QTimer _selectionPoll{this};
    quint64 _pollTicks = 0;
};

using TunnelPhase = TunnelController::TunnelPhase;

// The phase's name for log lines: "Disconnected", "FetchingConfig", ...
QString tunnelPhaseName(TunnelPhase phase);

}  // namespace kenvor
