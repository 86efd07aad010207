#include "app/tunnel/connection_stats.h"

#include <algorithm>

namespace kenvor {

void RateMeter::reset() {
    _lastUp = 0;
    _lastDown = 0;
}

ConnectionStats RateMeter::sample(qint64 up, qint64 down) {
    // A total below the previous one means the counters started again.
    if (up < _lastUp) {
        _lastUp = 0;
    }
    if (down < _lastDown) {
        _lastDown = 0;
    }
    // Sampled once a second, so the difference is the rate per second.
    const qint64 upRate = up - _lastUp;
    const qint64 downRate = down - _lastDown;
    _lastUp = up;
    _lastDown = down;
    return {std::max<qint64>(upRate, 0), std::max<qint64>(downRate, 0), up, down};
}

}  // namespace kenvor
