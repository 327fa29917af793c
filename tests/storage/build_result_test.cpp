// The policy result as a list of outputs: one output per single-file kind,
// several input files in order, and only new outputs to push.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/sensor_records.h"

namespace {

using storage::BuildResult;
using storage::OutputKind;

TEST(BuildResultTest, SetReplacesAddAppendsAndOnlyNewPathsArePushed) {
  BuildResult r;
  EXPECT_EQ(r.Find(OutputKind::Intel), nullptr);
  EXPECT_FALSE(r.IsNew(OutputKind::Intel));
  EXPECT_EQ(r.PathOf(OutputKind::Intel), "");

  r.Set(OutputKind::Intel, "/old/intel.dat", true);
  r.Set(OutputKind::Intel, "/new/intel.dat", false);
  ASSERT_NE(r.Find(OutputKind::Intel), nullptr);
  EXPECT_EQ(r.PathOf(OutputKind::Intel), "/new/intel.dat");
  EXPECT_FALSE(r.IsNew(OutputKind::Intel));
  EXPECT_TRUE(r.NewPaths(OutputKind::Intel).empty());

  r.Add(OutputKind::InputFile, "/in/b.tsv", true);
  r.Add(OutputKind::InputFile, "/in/kept.tsv", false);
  r.Add(OutputKind::InputFile, "/in/a.tsv", true);
  EXPECT_TRUE(r.IsNew(OutputKind::InputFile));
  EXPECT_EQ(r.NewPaths(OutputKind::InputFile),
            (std::vector<std::string>{"/in/b.tsv", "/in/a.tsv"}));
  // Other kinds are not touched by either.
  EXPECT_EQ(r.Outputs.size(), 4u);
  EXPECT_FALSE(r.IsNew(OutputKind::SuricataRules));
}

}  // namespace
