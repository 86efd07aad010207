#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kenvor::devservice {

// A planned misbehaviour for the next requests to one path.
struct Fault {
    std::string path;
    std::string method;  // empty: any method
    int remaining = 1;
    std::optional<int> status;  // answer with this instead of the real reply
    std::string body;
    std::string contentType = "application/json";
    int delayMs = 0;    // wait this long first
    bool drop = false;  // close the connection without a reply
};

// Pending faults and per-path request counts, shared by every server thread.
class FaultTable {
public:
    void add(Fault fault);
    void clear();
    // Counts the request and gives the fault it must suffer, if any, using one of its turns.
    std::optional<Fault> onRequest(const std::string& method, const std::string& path);
    int requestCount(const std::string& path);
    void resetCounts();
    // Waits out a fault's delay, or less when the service stops meanwhile.
    void delay(int milliseconds);
    void stopDelays();

private:
    std::mutex _mutex;
    std::condition_variable _stopping;
    bool _stopped = false;
    std::vector<Fault> _faults;
    std::map<std::string, int> _counts;
};

// Closes the connection a request came in on, so that no reply reaches the client.
void dropConnection(const std::string& localAddress, int localPort,
                    const std::string& remoteAddress, int remotePort);

}  // namespace kenvor::devservice
