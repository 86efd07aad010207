// The edits the configuration pipeline makes to the service's configuration
// document, and the file it writes.

#include <sys/resource.h>
#include <sys/stat.h>

#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <csignal>

#include "controller_test.h"

namespace kenvor::test {
namespace {

// The data directory is a compile-time string literal, so the "/" is joined to it before `name` is
// appended.
QString dataPath(const QString& name) {
    return QStringLiteral(KENVOR_CONTROLLER_TESTDATA "/") + name;
}

// Uses EXPECT rather than ASSERT, so a missing file fails the test while the caller still gets a
// string to compare.
QString readText(const QString& path) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return QString::fromUtf8(file.readAll());
}

// Lets the category tables below be written as JSON literals.
RouteCategory category(const Json& fields) {
    return RouteCategory::fromJson(fields);
}

// --- the written file -----------------------------------------------------------

// A document from the service and the user's choices in, the exact file out.
// The expected files name the varying parts {dir} (application-support
// directory), {origin} (the service), {port} and {secret} (control API).
class PipelineFileTest : public ControllerTest, public ::testing::WithParamInterface<const char*> {
protected:
    // The case's document with the service's origin filled in.
    Json testCase() {
        // The placeholder is replaced in the raw text before parsing, so {origin} can appear
        // inside any string of the case file. expectWritten applies the reverse substitution.
        return Json::parse(readText(dataPath(name() + ".case.json"))
                               .replace("{origin}", AppConfig::webOrigin())
                               .toStdString());
    }

    // The choices of the case, stored as the client stores them.
    static void storePrefs(const Json& prefs) {
        // Only keys present in the case are written, so absent ones keep the store's defaults. The
        // exception is customDns, which is always set: a missing key stores an empty optional.
        Prefs store;
        const JsonReader reader(prefs);
        if (const std::optional<QString> preferred =
                reader.optionalString("kenvor.preferredNode")) {
            store.setPreferredNode(*preferred);
        }
        // The key is checked for presence first, so a case without it does not store the fallback
        // value true.
        if (reader.find("kenvor.bypassLan") != nullptr) {
            store.setBypassLan(reader.boolean("kenvor.bypassLan", true));
        }
        store.setCustomDns(reader.optionalString("kenvor.customDns"));
        if (reader.find("kenvor.routeCategories") != nullptr) {
            store.setRouteCategories(reader.stringList("kenvor.routeCategories"));
        }
    }

    // The choices of the case as the pipeline takes them.
    PipelineSettings settingsOf(const Json& prefs) {
        // Uses the same fallbacks as the stored choices: kAutoNodeTag when no node is preferred,
        // and bypassLan true. The categories come from the service, and the test asserts the list
        // is not empty.
        const JsonReader reader(prefs);
        PipelineSettings settings;
        settings.preferredNode = reader.string("kenvor.preferredNode", kAutoNodeTag);
        settings.categories = wait(api->routingCategories());
        settings.selectedCategories = reader.stringList("kenvor.routeCategories");
        settings.bypassLan = reader.boolean("kenvor.bypassLan", true);
        settings.customDns = reader.optionalString("kenvor.customDns");
        return settings;
    }

    // Compares the written file with the case's expected one, with the
    // varying parts named.
    void expectWritten(const QString& path, const ClashApiEndpoint& endpoint) {
        EXPECT_EQ(path, supportDirectory() + "/config.json");
        QString written = readText(path);
        written.replace(supportDirectory(), "{dir}")
            .replace(AppConfig::webOrigin(), "{origin}")
            .replace(QStringLiteral("127.0.0.1:%1\"").arg(endpoint.port), "127.0.0.1:{port}\"")
            .replace(endpoint.secret, "{secret}");
        const QString expectedPath = dataPath(name() + ".expected.json");
        // With this variable set, the normalized output overwrites the expected file before the
        // comparison, which then reads back what was just written.
        if (qEnvironmentVariableIsSet("KENVOR_UPDATE_EXPECTED")) {
            QFile out(expectedPath);
            ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
            out.write(written.toUtf8());
        }
        // The two texts are compared as std::string, so a failure prints both of them.
        EXPECT_EQ(written.toStdString(), readText(expectedPath).toStdString());
    }

private:
    // The parameter ("full", "kept" or "minimal") selects the pair of .case.json and
    // .expected.json files.
    static QString name() { return QString::fromUtf8(GetParam()); }
};

TEST_P(PipelineFileTest, WritesTheExpectedConfiguration) {
    const Json testCase = this->testCase();
    const PipelineSettings settings = settingsOf(testCase["prefs"]);
    ASSERT_FALSE(settings.categories.isEmpty());
    Json config = testCase["config"];

    // Both tests compare against the same expected file, so running the edits in this order must
    // give the same file as the controller's connect.
    applyPreferredNode(config, settings);
    applyMode(config, settings);
    applyConnSettings(config, settings);
    // A new endpoint is picked on each run, and expectWritten replaces its port and secret with
    // placeholders.
    const ClashApiEndpoint endpoint = wait(pickClashEndpoint());
    injectClashApi(config, endpoint);
    // The pipeline's, which creates the directory (the fixture's only names it).
    const QString directory = kenvor::supportDirectory();
    wait(localizeRuleSets(config));
    injectCacheFile(config, directory);
    injectLogFile(config, directory);

    expectWritten(writeConfig(config, directory), endpoint);
}

// The controller's connect runs the same steps over the stored choices.
TEST_P(PipelineFileTest, ConnectWritesTheExpectedConfiguration) {
    const Json testCase = this->testCase();
    // The choices go through Prefs, so connect reads them the way the client stores them.
    storePrefs(testCase["prefs"]);
    wait(controller().loadCategories());
    ASSERT_FALSE(controller().categories().isEmpty());
    serveConfig(testCase["config"]);

    connectAndExpect(TunnelPhase::Connected);

    // Exactly one start is expected. The endpoint the controller picked is recorded on that start
    // and is needed to replace the port and secret.
    ASSERT_EQ(backend().starts.size(), 1u);
    const ScriptedBackend::Start& start = backend().starts.back();
    ASSERT_TRUE(start.endpoint.has_value());
    expectWritten(start.configPath, *start.endpoint);
}

INSTANTIATE_TEST_SUITE_P(Documents, PipelineFileTest, ::testing::Values("full", "kept", "minimal"));

TEST_F(ControllerTest, ConfigFileIsOwnerOnlyAndUtf8) {
    // A file left readable by everyone from an earlier run is tightened too.
    ASSERT_TRUE(QDir().mkpath(supportDirectory()));
    const QString path = supportDirectory() + "/config.json";
    {
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        // The old file is 4096 bytes, longer than the new document, so any tail left from the old
        // contents would show up as "xxxx".
        old.write(QByteArray(4096, 'x'));
    }
    ASSERT_EQ(::chmod(path.toLocal8Bit().constData(), 0644), 0);
    serveConfig(
        Json{{"outbounds", {{{"type", "shadowsocks"}, {"tag", "香港 01"}, {"password", "pw"}}}}});

    connectAndExpect(TunnelPhase::Connected);

    struct stat info {};
    ASSERT_EQ(::stat(path.toLocal8Bit().constData(), &info), 0);
    // The 0777 mask drops the file-type bits, so only the permission bits are compared.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const QByteArray text = writtenConfig();
    EXPECT_TRUE(text.contains("\"tag\": \"香港 01\"")) << text.toStdString();
    // Two-space indentation, the same as the dump(2) the next test compares against.
    EXPECT_TRUE(text.startsWith("{\n  \"outbounds\": [\n    {\n      \"type\""));
    EXPECT_FALSE(text.contains("xxxx"));
}

// While it lives, writing a file beyond `bytes` fails as on a full disk
// (also for root, whom permissions do not stop).
class FileSizeLimit {
public:
    // Only the soft limit is lowered; the hard limit stays as saved. SIGXFSZ is ignored because
    // its default action ends the process, and once it is ignored an oversized write fails with
    // EFBIG instead.
    explicit FileSizeLimit(rlim_t bytes) {
        EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &_previous), 0);
        _previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = _previous;
        limit.rlim_cur = bytes;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    // Restores both the saved limit and the saved handler. The return values are not checked here.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &_previous);
        std::signal(SIGXFSZ, _previousHandler);
    }

private:
    rlimit _previous{};
    void (*_previousHandler)(int) = nullptr;
};

TEST(ConfigFileWrite, ReplacesTheFileWholeOrNotAtAll) {
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    const QString path = directory.filePath("config.json");
    // 600 bytes of password fit under the 4096-byte limit used below.
    const Json first = {{"outbounds", {{{"tag", "first"}, {"password", std::string(600, 'p')}}}}};
    EXPECT_EQ(writeConfig(first, directory.path()), path);
    EXPECT_EQ(readText(path).toStdString(), first.dump(2));

    // 9000 bytes of password cannot fit under the limit, so the write fails partway through.
    const Json second = {
        {"outbounds", {{{"tag", "second"}, {"password", std::string(9000, 'q')}}}}};
    {
        const FileSizeLimit full(4096);
        EXPECT_THROW(writeConfig(second, directory.path()), std::runtime_error);
    }
    // The failed write neither touched the old file nor left a part beside it.
    EXPECT_EQ(readText(path).toStdString(), first.dump(2));
    // Hidden and System are included so that a leftover temporary file beside config.json would be
    // listed too.
    EXPECT_EQ(QDir(directory.path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
              QStringList{"config.json"});

    // With the limit gone, the same write succeeds and leaves the file owner-only, with no stray
    // files.
    EXPECT_EQ(writeConfig(second, directory.path()), path);
    EXPECT_EQ(readText(path).toStdString(), second.dump(2));
    EXPECT_EQ(QFileInfo(path).permissions(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                 QFileDevice::ReadUser | QFileDevice::WriteUser);
    EXPECT_EQ(QDir(directory.path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
              QStringList{"config.json"});
}

TEST_F(ControllerTest, ConnectKeepsNodesAndAutoNodeOfTheDocument) {
    // Only the shadowsocks outbounds A, B and C become nodes, in document order. The selector,
    // direct, block and dns outbounds are skipped, and the urltest "auto" becomes autoNode.
    serveConfig(Json::parse(R"({"outbounds": [
        {"type": "selector", "tag": "proxy", "outbounds": ["auto", "A", "B", "C"]},
        {"type": "urltest", "tag": "auto", "outbounds": ["A", "B", "C"]},
        {"type": "direct", "tag": "direct"},
        {"type": "shadowsocks", "tag": "A", "server": "127.0.0.1", "server_port": 21001},
        {"type": "block", "tag": "block"},
        {"type": "dns", "tag": "dns-out"},
        {"type": "shadowsocks", "tag": "B", "server": "127.0.0.1", "server_port": 21002.7},
        {"type": "shadowsocks", "tag": "C"}]})"));

    connectAndExpect(TunnelPhase::Connected);

    const QList<KnNode>& nodes = controller().nodes();
    ASSERT_EQ(nodes.size(), 3);
    EXPECT_EQ(nodes[0].tag(), "A");
    // 21002.7 becomes 21002: the fractional part is dropped, not rounded to 21003.
    EXPECT_EQ(nodes[1].serverPort(), 21002);
    EXPECT_EQ(nodes[2].tag(), "C");
    EXPECT_FALSE(nodes[2].server().has_value());
    EXPECT_FALSE(nodes[2].serverPort().has_value());
    ASSERT_TRUE(controller().autoNode().has_value());
    EXPECT_EQ(controller().autoNode()->tag(), "auto");
}

// --- the single edits -------------------------------------------------------------

// Each edit on a document in memory with the choices it is given.
Json edited(Json config, void (*step)(Json&, const PipelineSettings&),
            const PipelineSettings& settings = {}) {
    // The config is taken by value, so the original document stays available for comparison.
    step(config, settings);
    return config;
}

PipelineSettings preferring(const QString& tag) {
    PipelineSettings settings;
    settings.preferredNode = tag;
    return settings;
}

// Three outbounds are tagged "proxy": a direct outbound, the selector that counts, and a later
// selector that lists only C.
const Json kSelectorDocument = Json::parse(R"({"outbounds": [
    {"type": "direct", "tag": "proxy"},
    {"type": "selector", "tag": "proxy", "outbounds": ["auto", "A", "B"], "default": "auto",
     "interrupt_exist_connections": true},
    {"type": "selector", "tag": "proxy", "outbounds": ["C"]}]})");

TEST(PipelineEditTest, PreferredNodeBecomesTheSelectorDefaultOnlyWhenListed) {
    struct Case {
        QString preferred;
        Json expectedDefault;
    };
    // "auto" is listed and stays the default. "C" appears only in the later selector, so the
    // default stays "auto". "B" is listed and becomes the default.
    for (const Case& c : {Case{"auto", "auto"}, Case{"C", "auto"}, Case{"B", "B"}}) {
        const Json out = edited(kSelectorDocument, applyPreferredNode, preferring(c.preferred));
        EXPECT_EQ(out["outbounds"][1]["default"], c.expectedDefault) << c.preferred.toStdString();
        // Key order stays; only the first selector tagged "proxy" is looked at.
        EXPECT_EQ(out["outbounds"][1].begin().key(), "type");
        EXPECT_EQ(out["outbounds"][0], kSelectorDocument["outbounds"][0]);
        EXPECT_EQ(out["outbounds"][2], kSelectorDocument["outbounds"][2]);
    }
}

TEST(PipelineEditTest, PreferredNodeLeavesDocumentsWithoutSelectorAlone) {
    // Cases: outbounds that are an object, no outbounds, a selector without a list, and a string
    // element followed by a urltest tagged "proxy". None of them may change.
    for (const char* text : {R"({"outbounds": {"type": "selector"}})", R"({"route": {}})",
                             R"({"outbounds": [{"type": "selector", "tag": "proxy"}]})",
                             R"({"outbounds": ["proxy", {"type": "urltest", "tag": "proxy"}]})"}) {
        const Json document = Json::parse(text);
        EXPECT_EQ(edited(document, applyPreferredNode, preferring("B")), document) << text;
    }
    const Json added = edited(
        Json::parse(R"({"outbounds": [{"type": "selector", "tag": "proxy", "outbounds": ["B"]}]})"),
        applyPreferredNode, preferring("B"));
    // A missing "default" is added as the last key.
    EXPECT_EQ(added["outbounds"][0].dump(),
              R"({"type":"selector","tag":"proxy","outbounds":["B"],"default":"B"})");
}

TEST(PipelineEditTest, SniffRuleIsAddedFirstUnlessOneExists) {
    // A missing sniff rule is inserted at index 0. A sniff rule that already exists anywhere, here
    // second and with a timeout, leaves the document as it was.
    const Json without = edited(
        Json::parse(R"({"route": {"rules": [{"protocol": "dns", "action": "hijack-dns"}]}})"),
        applyMode);
    EXPECT_EQ(without["route"]["rules"].dump(),
              R"([{"action":"sniff"},{"protocol":"dns","action":"hijack-dns"}])");

    const Json with = Json::parse(R"({"route": {"rule_set": [], "rules": [
        {"protocol": "dns", "action": "hijack-dns"}, {"action": "sniff", "timeout": "1s"}]}})");
    EXPECT_EQ(edited(with, applyMode), with);
}

TEST(PipelineEditTest, WithoutCategoriesTheGeositeProxyRuleGoesAndDnsStays) {
    const Json document = Json::parse(R"({
        "dns": {"rules": [{"rule_set": ["geosite-cn"], "server": "dns_cn"}], "final": "dns_direct"},
        "route": {"rules": [
            {"action": "sniff"},
            {"rule_set": ["geoip-cn", "geosite-cn"], "outbound": "proxy"},
            {"rule_set": ["geosite-cn"], "outbound": "direct"},
            {"rule_set": "geosite-cn", "outbound": "proxy"}],
          "final": "direct"}})");
    const Json out = edited(document, applyMode);
    // Only the rule whose rule_set array includes geosite-cn and that goes to proxy is removed.
    // The direct rule and the rule with a string rule_set stay, and an empty rule_set list is
    // appended to route.
    EXPECT_EQ(out["route"].dump(),
              R"({"rules":[{"action":"sniff"},{"rule_set":["geosite-cn"],"outbound":"direct"},)"
              R"({"rule_set":"geosite-cn","outbound":"proxy"}],"final":"direct","rule_set":[]})");
    EXPECT_EQ(out["dns"], document["dns"]);
}

TEST(PipelineEditTest, SelectedCategoriesAddRuleSetsAndRules) {
    PipelineSettings settings;
    settings.categories = {
        category({{"key", "remote"}, {"srsUrl", "http://127.0.0.1:9/rules/remote.srs"}}),
        category({{"key", "empty"}, {"srsUrl", ""}}),
        category({{"key", "ports"}, {"tcpPorts", {"443", "8000:9000", "abc"}}}),
        category({{"key", "locked"}, {"locked", true}, {"domainSuffix", {"locked.test"}}}),
        category({{"key", "unselected"}, {"domainSuffix", {"other.test"}}})};
    // The selection order is ports, locked, empty, remote. The output follows the order of the
    // category list instead (remote, then ports). "empty" has no srsUrl and no matchers, "locked"
    // yields nothing, and "unselected" is skipped.
    settings.selectedCategories = {"ports", "locked", "empty", "remote"};

    const Json out = edited(Json::parse(R"({"dns": {"servers": []}, "route": {"rules": []}})"),
                            applyMode, settings);

    // "443" becomes a port number and "8000:9000" a port_range; "abc" is dropped. The remote set
    // downloads through the direct outbound.
    EXPECT_EQ(out["route"]["rule_set"].dump(),
              R"([{"type":"remote","tag":"remote","format":"binary",)"
              R"("url":"http://127.0.0.1:9/rules/remote.srs","download_detour":"direct"},)"
              R"({"type":"inline","tag":"ports","rules":[{"network":"tcp","port":[443]},)"
              R"({"network":"tcp","port_range":["8000:9000"]}]}])");
    EXPECT_EQ(out["route"]["rules"].dump(),
              R"([{"action":"sniff"},{"rule_set":["remote","ports"],"outbound":"proxy"}])");
    EXPECT_EQ(out["dns"].dump(),
              R"({"servers":[],"rules":[{"rule_set":["remote","ports"],"server":"dns_cn"}]})");
}

TEST(PipelineEditTest, RoutingEditNeedsARouteSection) {
    // Route missing, route as an array, and rules as an object: none of these gets a sniff rule or
    // any other change.
    for (const char* text : {R"({"dns": {"servers": []}})", R"({"route": [], "dns": {}})",
                             R"({"route": {"rules": {"a": 1}}, "dns": {}})"}) {
        const Json document = Json::parse(text);
        EXPECT_EQ(edited(document, applyMode), document) << text;
    }
}

TEST(PipelineEditTest, BypassLanKeepsOrDropsThePrivateDirectRule) {
    const Json document = Json::parse(R"({"route": {"rules": [
        {"ip_is_private": true, "outbound": "direct"},
        {"ip_is_private": true, "outbound": "proxy"},
        {"ip_is_private": "true", "outbound": "direct"}]}})");
    // Default settings keep the rule. With bypassLan off, only the rule that has a boolean true
    // ip_is_private and the direct outbound is removed; the string "true" does not match.
    EXPECT_EQ(edited(document, applyConnSettings), document);

    PipelineSettings bypassOff;
    bypassOff.bypassLan = false;
    const Json off = edited(document, applyConnSettings, bypassOff);
    EXPECT_EQ(off["route"]["rules"].dump(), R"([{"ip_is_private":true,"outbound":"proxy"},)"
                                            R"({"ip_is_private":"true","outbound":"direct"}])");
}

TEST(PipelineEditTest, CustomDnsReplacesOnlyTheDirectServer) {
    const Json document = Json::parse(R"({"dns": {"servers": [
        {"tag": "dns_direct", "type": "udp", "server": "127.0.0.1"},
        {"tag": "dns_cn", "server": "127.0.0.2"},
        {"tag": "dns_direct"}], "rules": []}})");
    // Default settings (no custom DNS) change nothing.
    EXPECT_EQ(edited(document, applyConnSettings), document);

    PipelineSettings custom;
    custom.customDns = "127.0.0.53";
    // Every server tagged dns_direct gets the custom address, and one without a server key gets
    // the key added. dns_cn is untouched.
    const Json out = edited(document, applyConnSettings, custom);
    EXPECT_EQ(
        out["dns"].dump(),
        R"({"servers":[{"tag":"dns_direct","type":"udp","server":"127.0.0.53"},)"
        R"({"tag":"dns_cn","server":"127.0.0.2"},{"tag":"dns_direct","server":"127.0.0.53"}],)"
        R"("rules":[]})");
}

TEST(PipelineEditTest, ControlApiCacheAndLogEntries) {
    const ClashApiEndpoint endpoint{"127.0.0.1", 39001, "00ff"};
    Json bare = Json::object();
    // On an empty object, the sections are created in call order: experimental.clash_api, then
    // experimental.cache_file, then log.
    injectClashApi(bare, endpoint);
    injectCacheFile(bare, "/data");
    injectLogFile(bare, "/data");
    EXPECT_EQ(bare.dump(),
              R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:39001",)"
              R"("secret":"00ff"},"cache_file":{"enabled":true,"path":"/data/cache.db"}},)"
              R"("log":{"output":"/data/kenvor-core.log","timestamp":true}})");

    Json own = Json::parse(R"({"log": {"level": "warn", "output": "stderr"},
        "experimental": {"cache_file": {"enabled": false}, "clash_api":
          {"external_controller": "0.0.0.0:9090", "secret": "s", "default_mode": "rule"},
          "other": 1}})");
    // clash_api is replaced whole, so default_mode is dropped, and cache_file is forced to
    // enabled. In log, only output and timestamp change while level stays; the unrelated "other"
    // key is kept.
    injectClashApi(own, endpoint);
    injectCacheFile(own, "/data");
    injectLogFile(own, "/data");
    EXPECT_EQ(
        own.dump(),
        R"({"log":{"level":"warn","output":"/data/kenvor-core.log","timestamp":true},)"
        R"("experimental":{"cache_file":{"enabled":true,"path":"/data/cache.db"},)"
        R"("clash_api":{"external_controller":"127.0.0.1:39001","secret":"00ff"},"other":1}})");
}

TEST(PipelineEditTest, ControlEndpointIsAFreshLoopbackPortAndSecret) {
    const ClashApiEndpoint first = wait(pickClashEndpoint());
    const ClashApiEndpoint second = wait(pickClashEndpoint());
    EXPECT_EQ(first.host, "127.0.0.1");
    EXPECT_GT(first.port, 0);
    // The secret is 32 lowercase hex characters, and two picks differ.
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(first.secret).hasMatch())
        << first.secret.toStdString();
    EXPECT_NE(first.secret, second.secret);
    // Nothing keeps the port: the proxy core can listen on it.
    QTcpServer server;
    EXPECT_TRUE(server.listen(QHostAddress::LocalHost, static_cast<quint16>(first.port)));
}

// A is dropped because it is missing from the new list. B stays even though its latency is
// nullopt, and D, which is new, gets no entry.
TEST(PipelineEditTest, NewNodeListDropsOnlyLatenciesOfVanishedNodes) {
    NodeLatencies latencies = {{"A", 40}, {"B", std::nullopt}, {"C", 70}};
    dropVanishedLatencies(latencies, {KnNode("C", std::nullopt, std::nullopt),
                                      KnNode("B", std::nullopt, std::nullopt),
                                      KnNode("D", std::nullopt, std::nullopt)});
    EXPECT_EQ(latencies, (NodeLatencies{{"B", std::nullopt}, {"C", 70}}));
}

}  // namespace
}  // namespace kenvor::test
