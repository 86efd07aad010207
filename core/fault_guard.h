#pragma once

#include <string>

namespace kenvor::core {

// Arms the throw-site capture of the calling thread while it lives: each
// exception thrown meanwhile by code linked with the guard records the stack
// at its throw, so that a fault report shows where the fault arose.
class ThrowSiteCapture {
public:
    ThrowSiteCapture();
    ~ThrowSiteCapture();
    ThrowSiteCapture(const ThrowSiteCapture&) = delete;
    ThrowSiteCapture& operator=(const ThrowSiteCapture&) = delete;
};

// Describes the exception being handled, for use inside a catch block only:
// "panic: " + the fault's value + a line feed + a dump of the stack at its
// throw (or, when that was not captured, of the handler).
std::string describeCurrentFault();

// Calls `body` and returns its result code. An exception that escapes it is
// handed to `record` as describeCurrentFault() says, and the result is
// `faultCode`.
template <class Body, class Record>
int guardFaults(int faultCode, Body&& body, Record&& record) {
    ThrowSiteCapture capture;
    try {
        return body();
    } catch (...) {
        record(describeCurrentFault());
        return faultCode;
    }
}

}  // namespace kenvor::core
