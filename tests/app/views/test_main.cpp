/*
 * Hands the arguments to runTestProcess and returns its result as the exit code.
 */
#include "tests/app/test_process.h"

int main(int argc, char** argv) {
    return kenvor::test::runTestProcess(argc, argv);
}
