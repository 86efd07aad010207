// kenvor-devservice: the reference service that plays the real service in tests and the demo.

#include "devservice/name_server.h"
#include "devservice/node_servers.h"
#include "devservice/options.h"
#include "devservice/service.h"

#include <httplib.h>

#include <csignal>
#include <iostream>
#include <memory>
#include <thread>

using namespace kenvor::devservice;

namespace {

constexpr size_t kServerThreads = 64;  // idle keep-alive connections each hold a thread
constexpr size_t kMaxRequestBytes = 1024 * 1024;

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    auto options = parseOptions(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!options) {
        if (error.empty()) {
            std::cout << usageText();
            return 0;
        }
        std::cerr << "kenvor-devservice: " << error << "\n" << usageText();
        return 2;
    }

    // SIGINT and SIGTERM are taken by a waiting thread; every other thread has them blocked.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    httplib::Server server;
    server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    server.set_payload_max_length(kMaxRequestBytes);
    // A reply goes out in several writes; without this, each request after the
    // first on a kept-alive connection waits for the client's delayed ACK.
    server.set_tcp_nodelay(true);
    int port = options->listenPort;
    if (port == 0) {
        port = server.bind_to_any_port(options->listenHost);
    } else if (!server.bind_to_port(options->listenHost, port)) {
        port = -1;
    }
    if (port <= 0) {
        std::cerr << "kenvor-devservice: cannot listen on " << options->listenHost << ":"
                  << options->listenPort << "\n";
        return 1;
    }
    const std::string origin = "http://" + options->listenHost + ":" + std::to_string(port);

    // Started on this thread: node servers die when the thread that started them ends.
    std::unique_ptr<NameServer> names;
    std::unique_ptr<NodeServers> nodes;
    try {
        names = std::make_unique<NameServer>(options->listenHost);
        if (options->nodes > 0) {
            const auto program = options->proxyProgram.empty()
                                     ? executableDirectory() / "kenvor-proxy"
                                     : options->proxyProgram;
            nodes = std::make_unique<NodeServers>(program, options->nodes, options->listenHost,
                                                  names->port());
        }
    } catch (const std::exception& e) {
        std::cerr << "kenvor-devservice: " << e.what() << "\n";
        return 1;
    }

    DevService service(*options, origin, nodes ? nodes->endpoints() : defaultNodes(),
                       names->port());
    try {
        service.load();
        service.install(server);
        if (options->demo) {
            service.seedDemo();
        }
    } catch (const std::exception& e) {
        std::cerr << "kenvor-devservice: " << e.what() << "\n";
        return 1;
    }

    std::cout << "listening on " << origin << std::endl;
    if (options->demo) {
        std::cout << "demo account: demo@kenvor.dev, password: " << options->demoPassword
                  << std::endl;
    }
    std::cout << "name server on " << options->listenHost << ":" << names->port()
              << " (UDP and TCP)" << std::endl;
    if (nodes) {
        for (const NodeEndpoint& node : nodes->endpoints()) {
            std::cout << "node \"" << node.tag << "\" on " << options->listenHost << ":"
                      << node.port << std::endl;
        }
    }

    std::thread stopper([&service, stopSignals] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        service.stop();
    });
    server.listen_after_bind();
    // listen_after_bind only returns once stopped by a signal; let the waiting thread finish.
    stopper.join();
    return 0;
}
