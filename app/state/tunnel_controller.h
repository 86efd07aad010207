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
#include "app/services/api.h"
#include "app/tunnel/clash_api_client.h"
#include "app/tunnel/connection_stats.h"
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
// behind a TunnelBackend. Every change of its state emits `changed`.
//
// The coroutine operations are started by the screens and the command-line
// client; callers keep the controller alive until an awaited operation ends.
class TunnelController : public QObject {
    Q_OBJECT
    Q_PROPERTY(kenvor::TunnelController::TunnelPhase phase READ phase NOTIFY changed)
    // The phase's name for the views: "disconnected", "fetchingConfig", ...
    Q_PROPERTY(QString phaseName READ phaseName NOTIFY changed)
    // Empty texts stand for absent values in the text properties below.
    Q_PROPERTY(QString errorMessage READ errorMessageText NOTIFY changed)
    Q_PROPERTY(QString sessionInvalid READ sessionInvalidText NOTIFY changed)
    // "smart", "global" or "app"; always "app".
    Q_PROPERTY(QString mode READ modeName NOTIFY changed)
    // {tag, latencyMs}; latencyMs is missing when unknown; an empty map when
    // there is no current node.
    Q_PROPERTY(QVariantMap currentNode READ currentNodeMap NOTIFY changed)
    // {upRate, downRate, upTotal, downTotal}
    Q_PROPERTY(QVariantMap stats READ statsMap NOTIFY changed)
    // Invalid while not connected.
    Q_PROPERTY(QDateTime connectedAt READ connectedAtValue NOTIFY changed)
    // [{tag, server, serverPort, region, flag}] in the service's order; server
    // and serverPort are missing when the node has none.
    Q_PROPERTY(QVariantList nodes READ nodesList NOTIFY changed)
    // tag → milliseconds, or null for a failed test; untested tags are missing.
    Q_PROPERTY(QVariantMap latencies READ latenciesMap NOTIFY changed)
    Q_PROPERTY(bool loadingNodes READ loadingNodes NOTIFY changed)
    Q_PROPERTY(bool testing READ testing NOTIFY changed)
    Q_PROPERTY(bool nodesPrepared READ nodesPrepared NOTIFY changed)
    Q_PROPERTY(QString nodesError READ nodesErrorText NOTIFY changed)
    Q_PROPERTY(QString preferredNode READ preferredNode NOTIFY changed)
    Q_PROPERTY(QString resolvedNode READ resolvedNodeText NOTIFY changed)
    // The automatic-selection group's tag.
    Q_PROPERTY(QString autoNode READ autoNodeTag NOTIFY changed)
    // In the order they were marked.
    Q_PROPERTY(QStringList favorites READ favorites NOTIFY changed)
    Q_PROPERTY(int favoriteCount READ favoriteCount NOTIFY changed)
    // [{key, type, nameZh, nameEn, locked, defaultEnabled, srsUrl}] in the
    // service's order; srsUrl is missing when the category has none.
    Q_PROPERTY(QVariantList categories READ categoriesList NOTIFY changed)
    // [{key, nameZh, nameEn}]
    Q_PROPERTY(QVariantList ruleGroups READ ruleGroupsList NOTIFY changed)
    Q_PROPERTY(bool loadingCategories READ loadingCategories NOTIFY changed)
    Q_PROPERTY(bool categoriesInitialized READ categoriesInitialized NOTIFY changed)
    Q_PROPERTY(QString categoriesError READ categoriesErrorText NOTIFY changed)
    // In the order they were switched on.
    Q_PROPERTY(QStringList selectedCategories READ selectedCategories NOTIFY changed)
    Q_PROPERTY(bool bypassLan READ bypassLan NOTIFY changed)
    Q_PROPERTY(QString customDns READ customDnsText WRITE setCustomDns NOTIFY changed)
    Q_PROPERTY(bool connectOnLaunch READ connectOnLaunch WRITE setConnectOnLaunch NOTIFY changed)
    Q_PROPERTY(bool needsReconnect READ needsReconnect NOTIFY changed)
    Q_PROPERTY(bool canControlNodes READ canControlNodes NOTIFY changed)

public:
    enum class TunnelPhase {
        disconnected,
        fetchingConfig,
        starting,
        connected,
        reconnecting,
        error
    };
    Q_ENUM(TunnelPhase)

    // The intervals of the periodic work. Production uses the defaults; tests
    // and the command-line client's hidden test option shorten them.
    struct Timing {
        std::chrono::milliseconds heartbeat{30000};
        std::chrono::milliseconds selectionPollTick{1000};
    };

    // At most this many latency tests run at once.
    static constexpr int kLatencyWorkers = 12;
    // The connection time limit of one latency test.
    static constexpr std::chrono::milliseconds kLatencyTimeout{3000};
    // The file the pipeline writes in the application-support directory.
    static constexpr const char* kConfigFileName = "config.json";
    // The proxy core's log file in the application-support directory.
    static constexpr const char* kLogFileName = "kenvor-core.log";

    // Reads the stored preferences (see prefsLoaded) and listens to the
    // backend's streams.
    TunnelController(Api& api, std::unique_ptr<TunnelBackend> backend, QObject* parent = nullptr);
    ~TunnelController() override;

    void setTiming(const Timing& timing) { _timing = timing; }
    const Timing& timing() const { return _timing; }

    // Stops the timers and the backend (without waiting), disposes the backend
    // and stops listening to it. Called by the destructor when not before.
    void dispose();

    // Completes once the stored preferences have been read; any number of
    // callers may wait for it.
    QCoro::Task<> prefsLoaded();

    // --- state ---------------------------------------------------------------
    TunnelPhase phase() const { return _phase; }
    QString phaseName() const;
    const std::optional<QString>& errorMessage() const { return _errorMessage; }
    const std::optional<QString>& sessionInvalid() const { return _sessionInvalid; }
    RoutingMode mode() const { return _mode; }
    const std::optional<NodeInfo>& currentNode() const { return _currentNode; }
    const ConnectionStats& stats() const { return _stats; }
    const std::optional<QDateTime>& connectedAt() const { return _connectedAt; }
    const QList<KnNode>& nodes() const { return _nodes; }
    const QHash<QString, std::optional<int>>& latencies() const { return _latencies; }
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
    void changed();

private:
    friend struct TunnelControllerProbe;  // tests reach the pipeline steps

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
    void _setPhase(TunnelPhase phase);
    void _fail(const QString& message);
    void _updateCurrentNode();
    bool _abandoned(quint64 attempt) const { return attempt != _attempt; }
    // The attempt's work after the phase became fetchingConfig; false when it
    // was abandoned.
    QCoro::Task<bool> _runAttempt(quint64 attempt);

    // Configuration pipeline.
    void _setNodes(QList<KnNode> nodes);
    void _applyPreferredNode(Json& config) const;
    void _applyMode(Json& config) const;
    void _applyConnSettings(Json& config) const;
    static QCoro::Task<ClashApiEndpoint> _pickClashEndpoint();
    static void _injectClashApi(Json& config, const ClashApiEndpoint& endpoint);
    static void _injectCacheFile(Json& config, const QString& directory);
    static void _injectLogFile(Json& config, const QString& directory);
    static QCoro::Task<> _localizeRuleSets(Json& config);
    // Writes the document as `directory`/config.json, owner-only; its path.
    static QString _writeConfig(const Json& config, const QString& directory);
    // The application-support directory, created when missing.
    static QString _supportDirectory();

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
    static QCoro::Task<std::optional<int>> _tcpPing(std::optional<QString> host,
                                                    std::optional<qint64> port);
    // Tests nodes from the end of the shared queue until it is empty.
    QCoro::Task<> _latencyWorker(std::shared_ptr<QList<KnNode>> queue);
    std::optional<QString> _fastestNodeTag() const;
    void _autoPickFastestIfNeeded();

    // Categories.
    void _applyDefaultSelection();
    // Adds or removes one key; true when the selection changed.
    bool _setCategory(const QString& key, bool value);

    Api& _api;
    std::unique_ptr<TunnelBackend> _backend;
    Timing _timing;
    bool _disposed = false;

    TunnelPhase _phase = TunnelPhase::disconnected;
    std::optional<QString> _errorMessage;
    std::optional<QString> _sessionInvalid;
    RoutingMode _mode = RoutingMode::app;
    std::optional<NodeInfo> _currentNode;
    ConnectionStats _stats;
    std::optional<QDateTime> _connectedAt;

    QList<KnNode> _nodes;
    QHash<QString, std::optional<int>> _latencies;
    bool _loadingNodes = false;
    bool _testing = false;
    bool _nodesPrepared = false;
    std::optional<QString> _nodesError;
    QString _preferredNode = QStringLiteral("auto");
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

    // Every connect and disconnect moves it on; an attempt whose number is no
    // longer current has been abandoned.
    quint64 _attempt = 0;
    // Closed while an attempt localizes rule sets, writes the file and starts
    // the backend (and stops it again when abandoned meanwhile); a later
    // attempt waits for it there.
    SharedCompletion _attemptGate{true};
    SharedCompletion _prefsDone;
    QTimer _heartbeat;
    QTimer _selectionPoll;
    quint64 _pollTicks = 0;
};

using TunnelPhase = TunnelController::TunnelPhase;

}  // namespace kenvor
