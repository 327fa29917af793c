// The public suffix lists: the ICANN section split by label count, checked on
// a small fixture and on the real list served by a local stand-in (counts
// taken independently with awk); the conditional download, and what a failed
// download leaves.
#include "integrations/icanntld/icanntld.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "helpers/paths.h"
#include "helpers/process.h"
#include "storage/manage_policy.h"
#include "support/capture_log.h"
#include "support/http_server.h"
#include "support/private_root.h"
#include "support/temp_dir.h"
#include "support/vendor_rows.h"

namespace fs = std::filesystem;
namespace icann = integrations::icanntld;

namespace {

constexpr char kFixture[] =
    "// comment line\n"
    "\n"
    "com\n"
    "co.uk\n"
    "*.ck\n"
    "!www.ck\n"
    "\xe5\x85\xac\xe5\x8f\xb8.cn\n"
    "a.b.c.d\n"
    "a.b.c.d.e\n"
    "// ===END ICANN DOMAINS===\n"
    "blogspot.com\n";

TEST(ParseICANNTLDfile, KeepsPlainIcannSuffixesByLabelCount) {
  std::istringstream in(kFixture);
  tutest::CaptureLog log;
  const icann::Levels levels = icann::ParseICANNTLDfile(in);
  EXPECT_EQ(levels[0], std::vector<std::string>{"com"});
  EXPECT_EQ(levels[1], std::vector<std::string>{"co.uk"});
  EXPECT_TRUE(levels[2].empty());
  EXPECT_EQ(levels[3], std::vector<std::string>{"a.b.c.d"});
  EXPECT_TRUE(log.Contains("a.b.c.d.e has more than 4 parts, please report to ")) << log.Text();
}

// The list's stand-in: serves `body` at any path under /list/, answers 304
// when asked with If-Modified-Since (and `honour_ims`), or `status` when set.
class ListServer {
 public:
  ListServer() {
    server_.Get(R"(/list/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++hits_;
      last_ims_ = req.get_header_value("If-Modified-Since");
      if (status_ != 0) {
        res.status = status_;
        res.set_content("unavailable", "text/plain");
      } else if (!last_ims_.empty()) {
        res.status = 304;
      } else {
        res.set_content(body_, "text/plain");
      }
    });
    server_.Start();
  }
  void Set(std::string body, int status = 0) {
    std::lock_guard lock(mu_);
    body_ = std::move(body);
    status_ = status;
  }
  int hits() {
    std::lock_guard lock(mu_);
    return hits_;
  }
  std::string last_ims() {
    std::lock_guard lock(mu_);
    return last_ims_;
  }
  std::string Url(const std::string& name) const { return server_.Url("/list/" + name); }

 private:
  tutest::LocalServer server_;
  std::mutex mu_;
  std::string body_;
  int status_ = 0;
  int hits_ = 0;
  std::string last_ims_;
};

class ICANNTLDTest : public ::testing::Test {
 protected:
  ICANNTLDTest() : policy_(storage::NewPolicy("lab")) {
    row_ = &tutest::IntegrationRow(policy_, "ICANNTLD");
    fs::create_directories(row_->Vars.Dir);
  }
  integrations::VendorResult Run(const std::string& url) {
    policy_.ICANNTLD.URL = url;
    const integrations::VendorCall call{policy_, *row_, settings_};
    return icann::ProcessIntegration(call);
  }
  fs::path WorkingInput() const { return tu::GetPaths().PolicyWorkingDir("lab") / "input"; }
  std::string Working(std::string_view name) const {
    return tutest::ReadFile(WorkingInput() / name);
  }

  tutest::PrivateRoot root_;
  storage::PolicyCFG policy_;
  storage::IntegrationDetails* row_ = nullptr;
  integrations::RunSettings settings_;
  ListServer list_;
};

TEST_F(ICANNTLDTest, WritesFourZeekFilesKeptBesideTheList) {
  list_.Set(kFixture);
  const auto result = Run(list_.Url("effective_tld_names.dat"));
  ASSERT_TRUE(result.success) << result.error.error().What();
  EXPECT_EQ(Working("1st_level_public_icann.dat"), "#fields\ttld\ncom\n");
  EXPECT_EQ(Working("2nd_level_public_icann.dat"), "#fields\ttld\nco.uk\n");
  EXPECT_EQ(Working("3rd_level_public_icann.dat"), "#fields\ttld\n");  // header only
  EXPECT_EQ(Working("4th_level_public_icann.dat"), "#fields\ttld\na.b.c.d\n");
  for (std::string_view name : icann::kOutputFiles)
    EXPECT_EQ(tutest::ReadFile(fs::path(row_->Vars.Dir) / name), Working(name)) << name;
  EXPECT_TRUE(fs::exists(fs::path(row_->Vars.Dir) / "effective_tld_names.dat"));
}

TEST_F(ICANNTLDTest, RealListMatchesAnIndependentCount) {
  const fs::path real = fs::path(TU_SHARED_DATA) / "public-suffix/public_suffix_list.dat";
  if (!fs::exists(real)) GTEST_SKIP() << "shared data missing: " << real;
  list_.Set(tutest::ReadFile(real));
  // Served under the list's current name, which is where it is kept and read.
  const auto result = Run(list_.Url("public_suffix_list.dat"));
  ASSERT_TRUE(result.success) << result.error.error().What();

  // Suffixes of plain characters before the end of the ICANN section, by
  // number of dot-separated labels.
  auto counted = tu::RunProcess(
      {"awk",
       "/^\\/\\/ ===END ICANN DOMAINS/{exit} /^[A-Za-z0-9_.-]+$/{n=split($0,a,\".\"); c[n]++} "
       "END{print c[1]+0, c[2]+0, c[3]+0, c[4]+0}",
       real.string()});
  ASSERT_TRUE(counted) << counted.error().What();
  std::istringstream counts(counted->output);
  for (std::string_view name : icann::kOutputFiles) {
    size_t expected = 0;
    counts >> expected;
    const std::string text = Working(name);
    const size_t rows = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) - 1;
    EXPECT_EQ(rows, expected) << name;
    EXPECT_GT(rows, 0u) << name;
  }
  EXPECT_NE(Working("1st_level_public_icann.dat").find("\ncom\n"), std::string::npos);
  EXPECT_NE(Working("2nd_level_public_icann.dat").find("\nco.uk\n"), std::string::npos);
  // blogspot.com is in the private section.
  EXPECT_EQ(Working("2nd_level_public_icann.dat").find("\nblogspot.com\n"), std::string::npos);
}

TEST_F(ICANNTLDTest, AnUnchangedListIsNotDownloadedAgain) {
  list_.Set(kFixture);
  ASSERT_TRUE(Run(list_.Url("effective_tld_names.dat")).success);
  EXPECT_TRUE(list_.last_ims().empty());
  fs::remove_all(WorkingInput());
  const auto again = Run(list_.Url("effective_tld_names.dat"));
  ASSERT_TRUE(again.success) << again.error.error().What();
  EXPECT_FALSE(list_.last_ims().empty());  // asked conditionally, answered 304
  EXPECT_EQ(Working("2nd_level_public_icann.dat"), "#fields\ttld\nco.uk\n");
}

TEST_F(ICANNTLDTest, AFailedDownloadKeepsThePreviousFilesAndFails) {
  // With a kept list: the files are made from it, and the run fails.
  list_.Set(kFixture);
  ASSERT_TRUE(Run(list_.Url("effective_tld_names.dat")).success);
  fs::remove_all(WorkingInput());
  list_.Set("", 500);
  {
    tutest::CaptureLog log;
    const auto failed = Run(list_.Url("effective_tld_names.dat"));
    EXPECT_FALSE(failed.success);
    ASSERT_FALSE(failed.error);
    EXPECT_TRUE(failed.error.error().What().starts_with("downloading publicsuffix.org list: "))
        << failed.error.error().What();
  }
  EXPECT_EQ(Working("1st_level_public_icann.dat"), "#fields\ttld\ncom\n");

  // Without a kept list: the four files of the last good run stay.
  fs::remove(fs::path(row_->Vars.Dir) / "effective_tld_names.dat");
  fs::remove_all(WorkingInput());
  const auto no_list = Run(list_.Url("effective_tld_names.dat"));
  EXPECT_FALSE(no_list.success);
  ASSERT_FALSE(no_list.error);
  EXPECT_TRUE(no_list.error.error().What().starts_with("parsing publicsuffix.org list, "))
      << no_list.error.error().What();
  EXPECT_EQ(Working("4th_level_public_icann.dat"), "#fields\ttld\na.b.c.d\n");

  // Nothing at all to go on: an error and no files.
  fs::remove_all(row_->Vars.Dir);
  fs::remove_all(WorkingInput());
  EXPECT_FALSE(Run(list_.Url("effective_tld_names.dat")).success);
  EXPECT_FALSE(fs::exists(WorkingInput() / "1st_level_public_icann.dat"));
}

}  // namespace
