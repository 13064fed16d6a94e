#include "platform/logger.hpp"

#include <gtest/gtest.h>

namespace velthor::platform {
namespace {

using Line = CapturingLogSink::Line;

TEST(Logger, WritesLevelSubsystemCategoryAndTextThroughTheProcessSink) {
    auto capture = std::make_shared<CapturingLogSink>();
    {
        ScopedLogSink scope(capture);
        Logger realm(kLogCategoryRealm);
        realm.error("stage=retired-token-delete");
        Logger(kLogCategoryCore).info("VelthorCoreRequest failed role=ui code=2");
        Logger(kLogCategoryActivity).debug("%s %n");  // text, never a format
    }
    Logger(kLogCategoryCore).info("after the scope: not captured");
    EXPECT_EQ(capture->lines(),
              (std::vector<Line>{{LogLevel::error, "me.qlx.velthor", "realm", "stage=retired-token-delete"},
                                 {LogLevel::info, "me.qlx.velthor", "core", "VelthorCoreRequest failed role=ui code=2"},
                                 {LogLevel::debug, "me.qlx.velthor", "activity", "%s %n"}}));
}

TEST(Logger, ScopesNestAndAnInjectedSinkBypassesTheProcessSink) {
    auto outer = std::make_shared<CapturingLogSink>();
    auto inner = std::make_shared<CapturingLogSink>();
    auto own = std::make_shared<CapturingLogSink>();
    Logger shared(kLogCategoryCore);
    Logger injected(kLogCategoryRealm, kLogSubsystem, own);
    {
        ScopedLogSink outerScope(outer);
        {
            ScopedLogSink innerScope(inner);
            shared.info("one");
            injected.info("mine");
        }
        shared.info("two");  // the inner scope put the outer sink back
    }
    ASSERT_EQ(inner->lines().size(), 1U);
    EXPECT_EQ(inner->lines()[0].message, "one");
    ASSERT_EQ(outer->lines().size(), 1U);
    EXPECT_EQ(outer->lines()[0].message, "two");
    ASSERT_EQ(own->lines().size(), 1U);
    EXPECT_EQ(own->lines()[0].category, "realm");
    EXPECT_NE(dynamic_cast<SyslogSink*>(logSink().get()), nullptr);  // default restored
}

}  // namespace
}  // namespace velthor::platform
