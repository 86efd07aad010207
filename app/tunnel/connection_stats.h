#pragma once

#include <QtGlobal>

namespace kenvor {

// One traffic figure of the tunnel: bytes per second and totals since the run
// began, counting only traffic that went through a node.
struct ConnectionStats {
    qint64 upRate = 0;
    qint64 downRate = 0;
    qint64 upTotal = 0;
    qint64 downTotal = 0;

    bool operator==(const ConnectionStats&) const = default;
};

// Turns running totals, sampled once a second, into rates.
class RateMeter {
public:
    void reset();
    ConnectionStats sample(qint64 up, qint64 down);

private:
    qint64 _lastUp = 0;
    qint64 _lastDown = 0;
};

}  // namespace kenvor
