#pragma once

#include <QByteArray>

namespace kenvor::test {

struct TestProcessOptions {
    // The system locale the process reports, e.g. "zh_HK.UTF-8"; empty keeps
    // the inherited one.
    QByteArray systemLocale;
    // Keeps the session bus that the test's runner started (the credential
    // store test); otherwise nothing can reach the user's keyring.
    bool keepSessionBus = false;
};

// Runs the process's GoogleTest tests in a home, configuration, data, cache
// and runtime folder of their own, so that the preferences and files the
// client writes touch neither the user's nor another test's, with the time
// zone fixed to Asia/Shanghai so that local date texts are known.
int runTestProcess(int argc, char** argv, const TestProcessOptions& options = {});

}  // namespace kenvor::test
