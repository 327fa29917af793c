// The public suffix lists in the built program: a policy whose list comes
// from a local stand-in, run with -o several times. The first run fetches the
// list and publishes the four files; a run within the interval does not fetch
// it and keeps them published; a failing stand-in leaves them published and
// the integration unsuccessful, so it is tried again at the next run.
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "support/http_server.h"
#include "support/lab_system.h"

namespace {

class PublicSuffixTest : public tutest::LabSystemTest {
 protected:
  void SetUp() override {
    server_.Get("/list/effective_tld_names.dat",
                [this](const httplib::Request&, httplib::Response& res) {
                  std::lock_guard lock(mu_);
                  ++hits_;
                  res.status = status_;
                  res.set_content(status_ == 200 ? list_ : "unavailable", "text/plain");
                });
    server_.Start();
  }

  void Serve(std::string list, int status = 200) {
    std::lock_guard lock(mu_);
    list_ = std::move(list);
    status_ = status;
  }
  int Hits() {
    std::lock_guard lock(mu_);
    return hits_;
  }

  // Imports (or updates) the policy with the list's interval.
  void Load(const char* command, int interval_hours) {
    LoadPolicy(command, tutest::LabPolicy("icann_tld:\n  enabled: true\n  interval_hours: " +
                                              std::to_string(interval_hours) + "\n  url: " +
                                              server_.Url("/list/effective_tld_names.dat") + "\n",
                                          "  input: true\n"));
  }

  tutest::LocalServer server_;
  std::mutex mu_;
  std::string list_;
  int status_ = 200;
  int hits_ = 0;
};

TEST_F(PublicSuffixTest, FetchedWhenDueKeptPublishedWithinTheIntervalAndAfterAFailure) {
  Serve("// ICANN\ncom\nco.uk\n// ===END ICANN DOMAINS===\nexample.com\n");
  Load("import", 24);

  auto first = Run({"-o"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(Hits(), 1);
  EXPECT_EQ(Published("input-files/1st_level_public_icann.dat"), "#fields\ttld\ncom\n");
  EXPECT_EQ(Published("input-files/2nd_level_public_icann.dat"), "#fields\ttld\nco.uk\n");
  EXPECT_EQ(Published("input-files/3rd_level_public_icann.dat"), "#fields\ttld\n");
  EXPECT_EQ(Published("input-files/4th_level_public_icann.dat"), "#fields\ttld\n");
  // Recorded as published input files.
  EXPECT_NE(Published("input-files/statefile.json").find("\"4th_level_public_icann.dat\""),
            std::string::npos);

  auto second = Run({"-o"});
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(Hits(), 1);
  EXPECT_NE(second.out.find("Not processing ICANNTLD based on an interval of 24 hours.  Last "
                            "successful run was "),
            std::string::npos)
      << second.out;
  EXPECT_EQ(Published("input-files/2nd_level_public_icann.dat"), "#fields\ttld\nco.uk\n");

  // Due on every run, and the list's site fails: the files stay published.
  Serve("", 500);
  Load("update", 0);
  auto failing = Run({"-o"});
  ASSERT_EQ(failing.status, 0) << failing.out << failing.err;
  EXPECT_EQ(Hits(), 2);
  EXPECT_NE((failing.out + failing.err).find("processing icannTLD: "), std::string::npos)
      << failing.out << failing.err;
  EXPECT_EQ(Published("input-files/1st_level_public_icann.dat"), "#fields\ttld\ncom\n");
  EXPECT_EQ(Published("input-files/2nd_level_public_icann.dat"), "#fields\ttld\nco.uk\n");

  // Back to a day's interval: the failed run is not a success to wait on, so
  // the list is fetched at once.
  Serve("com\norg\nco.uk\n");
  Load("update", 24);
  auto recovered = Run({"-o"});
  ASSERT_EQ(recovered.status, 0) << recovered.out << recovered.err;
  EXPECT_EQ(Hits(), 3);
  EXPECT_EQ(Published("input-files/1st_level_public_icann.dat"), "#fields\ttld\ncom\norg\n");
}

// "enabled: false" alone in the section switches the lists off: no fetch,
// even though they were due on every run.
TEST_F(PublicSuffixTest, AnExplicitFalseAloneSwitchesTheListsOff) {
  Serve("com\n");
  Load("import", 0);
  auto first = Run({"-o"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(Hits(), 1);

  LoadPolicy("update", tutest::LabPolicy(tutest::kNoPublicSuffix, "  input: true\n"));
  auto off = Run({"-o"});
  ASSERT_EQ(off.status, 0) << off.out << off.err;
  EXPECT_EQ(Hits(), 1);
}

}  // namespace
