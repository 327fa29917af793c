// The table of content kinds: every kind has its row, and every kind pushed
// to listed sensors says which sensor switch governs it and what to log.
#include "app/outputs.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using storage::OutputKind;

TEST(OutputsTest, EveryKindHasOneRowAndPushedKindsAreComplete) {
  const auto last = static_cast<int>(OutputKind::InputFile);
  ASSERT_EQ(app::OutputKinds().size(), static_cast<size_t>(last + 1));
  for (int i = 0; i <= last; ++i) {
    const auto kind = static_cast<OutputKind>(i);
    SCOPED_TRACE(i);
    const app::OutputKindInfo& row = app::KindInfo(kind);
    EXPECT_EQ(row.kind, kind);
    EXPECT_NE(row.push_switch, nullptr);
    EXPECT_NE(row.push, nullptr);
    if (row.group == app::OutputGroup::ZarvexOnly) continue;
    EXPECT_NE(row.sensor_switch, nullptr);
    EXPECT_FALSE(row.sensor_switch_key.empty());
    EXPECT_NE(row.not_new_line.find("{policy}"), std::string_view::npos);
    EXPECT_NE(row.failure_line.find("{sensor}"), std::string_view::npos);
  }
}

TEST(OutputsTest, LinesTakeTheirNamesAndOnlyForcePushedSwitchesCountForForce) {
  EXPECT_EQ(app::FormatLine("Push {sensor} of {policy}: [{files}]", "lab", "s{0}", "a b"),
            "Push s{0} of lab: [a b]");

  storage::PushEnabled push;
  EXPECT_FALSE(app::AnyPushEnabled(push));
  push.YARASource = true;
  EXPECT_TRUE(app::AnyPushEnabled(push));
  EXPECT_FALSE(app::AnyPushEnabled(push, /*force_only=*/true));
  push.SuricataConfigs = true;
  EXPECT_TRUE(app::AnyPushEnabled(push, /*force_only=*/true));
}

}  // namespace
