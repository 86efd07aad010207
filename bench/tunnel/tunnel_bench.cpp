// How long connecting takes, with a warm rule-set cache, for the in-process
// core backend and the sidecar backend, against the service request alone
// (the floor no client can go below); and how long the configuration
// pipeline takes on a large document, against parsing and writing that
// document once (the floor of any edit-and-write).
//
//     kenvor-bench-tunnel [ROUNDS]
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/core/config.h"
#include "app/services/api.h"
#include "app/services/token_store.h"
#include "app/state/tunnel_controller.h"
#include "app/tunnel/config_pipeline.h"
#include "tests/app/service/memory_secret_backend.h"
#include "tests/support/devservice_process.h"

namespace {

using namespace kenvor;
using Clock = std::chrono::steady_clock;

// The pipeline's steps of a connection attempt, without the service request
// and the backend.
QCoro::Task<> runPipeline(Json config, const PipelineSettings& settings, QString directory) {
    // The parsed node lists are never read; the calls stay so their cost is counted in each timed
    // pipeline run.
    [[maybe_unused]] const QList<KnNode> nodes = parseNodes(config);
    [[maybe_unused]] const std::optional<KnNode> autoNode = parseAutoNode(config);
    applyPreferredNode(config, settings);
    applyMode(config, settings);
    applyConnSettings(config, settings);
    // This is the only awaited step, so the run may suspend here. The endpoint it picks is then
    // written into the document before the cache and log paths.
    const ClashApiEndpoint endpoint = co_await pickClashEndpoint();
    injectClashApi(config, endpoint);
    injectCacheFile(config, directory);
    injectLogFile(config, directory);
    // Every round writes into the same output folder, so each run overwrites the previous one's
    // files.
    writeConfig(config, directory);
}

// Takes a copy, sorts it and returns the upper middle value: for {4, 1, 3, 2} it sorts to {1, 2,
// 3, 4} and returns index 2, the value 3. Callers always pass at least one value, because rounds
// is clamped to 1 or more.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The steady clock is not moved by changes to the wall clock. The result keeps fractions of a
// millisecond.
double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A service document of the given size: shadowsocks nodes behind "proxy" and
// "auto", and domain rules sending names through the proxy.
Json largeDocument(int nodeCount, int ruleCount) {
    // Every tag is collected so that both "proxy" and "auto" list every node. With nodeCount 2,
    // the tags are "香港 HK-0" and "香港 HK-1" on ports 20000 and 20001.
    Json nodes = Json::array();
    Json tags = Json::array();
    for (int i = 0; i < nodeCount; ++i) {
        const std::string tag = "香港 HK-" + std::to_string(i);
        tags.push_back(tag);
        nodes.push_back({{"type", "shadowsocks"},
                         {"tag", tag},
                         {"server", "127.0.0.1"},
                         {"server_port", 20000 + i},
                         {"method", "aes-128-gcm"},
                         {"password", "p" + std::to_string(i)}});
    }
    // The outbounds end up in this order: the selector, the urltest group, the N nodes, then
    // "direct", which makes N + 3 entries.
    Json outbounds = Json::array({{{"type", "selector"}, {"tag", "proxy"}, {"outbounds", tags}},
                                  {{"type", "urltest"}, {"tag", "auto"}, {"outbounds", tags}}});
    outbounds.insert(outbounds.end(), nodes.begin(), nodes.end());
    outbounds.push_back({{"type", "direct"}, {"tag", "direct"}});
    // The two fixed rules come first, then ruleCount domain-suffix rules, so 5000 gives 5002
    // rules.
    Json rules = Json::array({{{"ip_is_private", true}, {"outbound", "direct"}},
                              {{"rule_set", Json::array({"geosite-cn"})}, {"outbound", "proxy"}}});
    for (int i = 0; i < ruleCount; ++i) {
        rules.push_back({{"domain_suffix", Json::array({"site" + std::to_string(i) + ".test"})},
                         {"outbound", "proxy"}});
    }
    return {{"log", {{"level", "info"}}},
            {"dns",
             {{"servers", Json::array({{{"tag", "dns_direct"}, {"server", "127.0.0.1"}}})},
              {"rules", Json::array()}}},
            {"inbounds", Json::array({{{"type", "mixed"}, {"listen_port", 1080}}})},
            {"outbounds", outbounds},
            {"route", {{"rules", rules}, {"final", "direct"}}}};
}

QList<RouteCategory> manyCategories(int count) {
    QList<RouteCategory> categories;
    for (int i = 0; i < count; ++i) {
        RouteCategory category;
        category.key = QStringLiteral("c%1").arg(i);
        if (i % 2 == 0) {
            category.srsUrl = QStringLiteral("http://127.0.0.1:9/rules/c%1.srs").arg(i);
        } else {
            category.domainSuffix = {QStringLiteral("c%1.test").arg(i)};
            category.ipCidr = {QStringLiteral("10.%1.0.0/16").arg(i % 256)};
            category.tcpPorts = {QStringLiteral("443"), QStringLiteral("8000:9000")};
        }
        categories.append(category);
    }
    return categories;
}

// Signs in once, then times the configuration request by itself over `rounds` calls as the floor.
QCoro::Task<int> run(int rounds) {
    test::DevServiceProcess service({"--demo", "--nodes", "3"});
    AppConfig::setWebOrigin(QString::fromStdString(service.origin()));
    initDeviceId();
    // Tokens live in an in-memory secret slot, so nothing reaches a system credential store.
    ApiClient client(std::make_unique<TokenStore>(
        std::make_unique<test::MemorySecretBackend>(std::make_shared<test::SecretSlot>())));
    Api api(client);
    co_await api.login(QStringLiteral("demo@kenvor.dev"), QStringLiteral("demo12345"));

    std::vector<double> floor;
    for (int i = 0; i < rounds; ++i) {
        const Clock::time_point start = Clock::now();
        co_await api.config();
        floor.push_back(millisecondsSince(start));
    }
    const double floorMs = median(floor);
    std::printf("service request alone (floor): median %.1f ms over %d rounds\n", floorMs, rounds);

    const QString bin = QCoreApplication::applicationDirPath();
    double coreMs = 0;
    // Each backend file is copied alone into a fresh folder, which holds only that file when the
    // controller's backend is created from it.
    for (const char* file : {"libcore.so", "kenvor-proxy"}) {
        QTemporaryDir folder;
        QFile::copy(bin + QLatin1Char('/') + QLatin1String(file),
                    folder.path() + QLatin1Char('/') + QLatin1String(file));
        TunnelController tunnel(api, createTunnelBackend(folder.path()));
        // Preferences are awaited before the first connect so every round starts from loaded
        // settings.
        co_await tunnel.prefsLoaded();
        std::vector<double> times;
        // The first round fills the rule-set cache and is not counted.
        for (int i = 0; i <= rounds; ++i) {
            const Clock::time_point start = Clock::now();
            co_await tunnel.connect();
            const double elapsed = millisecondsSince(start);
            // A failed attempt ends the whole benchmark with code 1 and the controller's message.
            if (tunnel.phase() != TunnelPhase::Connected) {
                std::fprintf(stderr, "%s: connect failed: %s\n", file,
                             qPrintable(tunnel.errorMessage().value_or(QString())));
                co_return 1;
            }
            // Disconnecting each round makes every timed connect a fresh one.
            co_await tunnel.disconnect();
            if (i > 0) {
                times.push_back(elapsed);
            }
        }
        const double ms = median(times);
        std::printf("connect, %s backend: median %.1f ms; over the floor %.1f ms; ratio %.2f\n",
                    file == QLatin1String("libcore.so") ? "core" : "sidecar", ms, ms - floorMs,
                    ms / floorMs);
        if (file == QLatin1String("libcore.so")) {
            coreMs = ms;
        }
    }
    // Compares the core backend's median with the floor's median: 220 ms against 100 ms adds 120
    // ms and meets the goal.
    std::printf("goal: the core backend adds less than 150 ms over the floor: %s (%.1f ms)\n",
                coreMs - floorMs < 150 ? "met" : "NOT met", coreMs - floorMs);

    // The pipeline on 2,000 nodes, 5,000 rules and 200 selected categories.
    const Json document = largeDocument(2000, 5000);
    QTemporaryDir output;
    PipelineSettings settings;
    settings.categories = manyCategories(200);
    for (const RouteCategory& category : settings.categories) {
        settings.selectedCategories.append(category.key);
    }
    std::vector<double> pipeline;
    std::vector<double> parseAndWrite;
    // The document is serialized once. Every round re-parses the text, so both measures include
    // parsing.
    const std::string text = document.dump();
    // The pipeline runs a fixed 20 rounds, whatever ROUNDS says.
    for (int i = 0; i < 20; ++i) {
        Clock::time_point start = Clock::now();
        co_await runPipeline(Json::parse(text), settings, output.path());
        pipeline.push_back(millisecondsSince(start));

        start = Clock::now();
        QFile file(output.path() + QStringLiteral("/floor.json"));
        file.open(QIODevice::WriteOnly);
        // The floor writes the indented document once into its own file beside the pipeline's
        // output.
        file.write(QByteArray::fromStdString(Json::parse(text).dump(2)));
        file.close();
        parseAndWrite.push_back(millisecondsSince(start));
    }
    std::printf(
        "pipeline, 2000 nodes / 5000 rules / 200 categories: median %.1f ms per run; "
        "parse and write alone %.1f ms; ratio %.2f\n",
        median(pipeline), median(parseAndWrite), median(pipeline) / median(parseAndWrite));
    co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A home of its own: the benchmark must not touch the user's preferences,
    // sign-in or caches.
    QTemporaryDir home;
    // These are set before the application object exists. Each variable gets a subfolder named
    // after itself, for example <temp>/XDG_CACHE_HOME.
    for (const char* variable : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
        qputenv(variable, home.path().toLocal8Bit() + "/" + variable);
    }
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Kenvor"));
    QCoreApplication::setApplicationName(QStringLiteral("Kenvor"));
    // Anything that isn't a positive number, "abc" included, becomes 1 round. With no argument the
    // default is 10.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    // Stays 1 unless the coroutine finishes, so an early end of the event loop reports failure.
    int code = 1;
    // The zero-delay timer starts the coroutine only once the event loop is running, which its
    // awaits need.
    QTimer::singleShot(0, &app, [&] {
        // The lambda writes into main's `code` by reference. This holds because app.exec() does
        // not return until the coroutine's quit.
        [](int rounds, int& code) -> QCoro::Task<> {
            code = co_await run(rounds);
            QCoreApplication::quit();
        }(rounds, code);
    });
    app.exec();
    return code;
}
