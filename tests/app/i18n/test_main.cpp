#include "tests/app/test_process.h"

// A fixed system locale, Chinese (Hong Kong), so that the language of a first
// start is known.
int main(int argc, char** argv) {
    return kenvor::test::runTestProcess(argc, argv, {.systemLocale = "zh_HK.UTF-8"});
}
