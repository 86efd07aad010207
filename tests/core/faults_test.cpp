// Every way out of CoreStart and CoreStop, reached through a test build of the
// core library whose proxy core fails on request (faulty_proxy.cpp).
#include <gtest/gtest.h>

#include <string>

#include "tests/core/core_library.h"
#include "tests/support/loopback.h"

namespace kenvor::test {
namespace {

class CoreFaults : public ::testing::Test {
protected:
    void SetUp() override { core = CoreLibrary::load(KENVOR_FAULTY_CORE); }
    void TearDown() override { core.stop(); }

    int start(const std::string& words) {
        return core.start(
            _dir.write("config-" + std::to_string(_files++) + ".json", words).c_str());
    }

    CoreLibrary core;

private:
    TempDir _dir;
    int _files = 0;
};

TEST_F(CoreFaults, StartReportsEachStepsFailureOrFault) {
    struct Case {
        std::string words;
        int code;
        std::string text;  // the whole text, or its first line for a fault
    };
    const Case cases[] = {
        {"decode-error", 1, "解析配置失败: outbounds[0].type: unknown outbound type"},
        {"create-error", 1, "创建内核失败: route: outbound not found: missing"},
        {"start-error", 1, "启动内核失败: listen tcp 127.0.0.1:1: address already in use"},
        {"decode-fault", 3, "panic: decode fault"},
        {"create-fault", 3, "panic: exception of type int"},
        {"start-fault", 3, "panic: start fault"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        EXPECT_EQ(start(c.words), c.code);
        const std::string text = core.lastErrorText();
        if (c.code == 3) {
            EXPECT_TRUE(text.starts_with(c.text + "\n")) << text;
            // The stack dump names the frames of the faulting call.
            EXPECT_NE(text.find("CoreStart"), std::string::npos) << text;
        } else {
            EXPECT_EQ(text, c.text);
        }
        // Nothing was kept: the library is stopped and takes the next start.
        EXPECT_EQ(core.stop(), 0);
        EXPECT_EQ(core.lastErrorText(), text);
    }
    EXPECT_EQ(start("fine"), 0) << core.lastErrorText();
}

TEST_F(CoreFaults, AFaultInStartNamesWhereItWasThrown) {
    EXPECT_EQ(start("start-fault"), 3);
    EXPECT_NE(core.lastErrorText().find("FaultyBox::start"), std::string::npos)
        << core.lastErrorText();
}

TEST_F(CoreFaults, StopCancelsBeforeClosingAndIsStoppedWhateverClosingDoes) {
    struct Case {
        std::string words;
        int code;
        std::string text;
    };
    const Case cases[] = {
        {"fine", 0, ""},
        {"close-error", 1, "停止内核失败: close error"},
        {"close-fault", 3, "panic: close fault\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        ASSERT_EQ(start(c.words), 0) << core.lastErrorText();
        const std::string before = core.lastErrorText();
        EXPECT_EQ(core.stop(), c.code);
        // A successful stop records nothing.
        const std::string expected = c.code == 0 ? before : c.text;
        EXPECT_TRUE(core.lastErrorText().starts_with(expected)) << core.lastErrorText();
        EXPECT_EQ(core.stop(), 0);
    }
}

}  // namespace
}  // namespace kenvor::test
