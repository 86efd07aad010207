/*
 * Builds fault reports that show where an exception was thrown, not only where it was caught.
 * While a ThrowSiteCapture lives on a thread, the linker-wrapped __cxa_throw stores the thrown
 * object's address and the stack in thread-local state. describeCurrentFault, called in a catch
 * block, uses that stack only when the stored address matches the exception being handled.
 * Otherwise it dumps the handler's own stack.
 */
#include "core/fault_guard.h"

#include <cxxabi.h>

#include <boost/stacktrace.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <sstream>
#include <typeinfo>

namespace kenvor::core {
namespace {

struct ThrowSite {
    const void* object;
    boost::stacktrace::stacktrace stack;
};

// Nested captures share one record; only the outermost destructor clears it.
thread_local int captureDepth = 0;
thread_local std::optional<ThrowSite> lastThrow;

std::string demangle(const char* name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> plain(
        abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    // Falls back to the mangled name when demangling fails; the buffer __cxa_demangle allocates is
    // released with std::free.
    return status == 0 && plain ? plain.get() : name;
}

}  // namespace

ThrowSiteCapture::ThrowSiteCapture() {
    ++captureDepth;
}

ThrowSiteCapture::~ThrowSiteCapture() {
    if (--captureDepth == 0) {
        lastThrow.reset();
    }
}

std::string describeCurrentFault() {
    std::string value;
    const void* object = nullptr;
    try {
        // Rethrowing is how the active exception is inspected by type, which is why this must run
        // inside a catch block.
        throw;
    } catch (const std::exception& fault) {
        value = fault.what();
        // The cast to void* gives the most-derived object's address, the same pointer the throw
        // wrapper saw, so the two can be compared.
        object = dynamic_cast<const void*>(&fault);
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        value = type ? "exception of type " + demangle(type->name()) : "unknown exception";
    }
    std::ostringstream dump;
    // A record left by another throw fails the address match, and the handler's stack is dumped
    // instead.
    if (lastThrow && object && lastThrow->object == object) {
        dump << lastThrow->stack;
    } else {
        dump << boost::stacktrace::stacktrace();
    }
    return "panic: " + value + "\n" + dump.str();
}

}  // namespace kenvor::core

// Code linked with -Wl,--wrap=__cxa_throw throws through here: while a capture
// is armed on this thread, the stack of the throw is kept with the object
// thrown, then the exception goes on as usual.
extern "C" {
[[noreturn]] void __real___cxa_throw(void* object, std::type_info* type, void (*destroy)(void*));

[[noreturn]] void __wrap___cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
    using namespace kenvor::core;
    if (captureDepth > 0) {
        try {
            // Skips one frame (the wrapper) and keeps at most 128. If capturing fails, the record
            // is cleared rather than left stale.
            lastThrow.emplace(ThrowSite{object, boost::stacktrace::stacktrace(1, 128)});
        } catch (...) {
            lastThrow.reset();
        }
    }
    __real___cxa_throw(object, type, destroy);
}
}
