/*
 * Runs the service tests, keeping the session bus only when KENVOR_TEST_SESSION_BUS is defined.
 */
#include "tests/app/test_process.h"

int main(int argc, char** argv) {
#ifdef KENVOR_TEST_SESSION_BUS
    constexpr bool keepSessionBus = true;
#else
    constexpr bool keepSessionBus = false;
#endif
    return kenvor::test::runTestProcess(argc, argv, {.keepSessionBus = keepSessionBus});
}
