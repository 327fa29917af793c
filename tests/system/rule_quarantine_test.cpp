// Rules that the Suricata test refuses, in the built program: a policy whose
// rules come from a local server and whose `suricata` is a stand-in on the
// search path that refuses rules holding BAD-RULE with Suricata 7's messages.
// With the quarantine off the failing rule set is withheld; with it on the
// rest is published and the refused rule is commented out with the reason.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/http_server.h"
#include "support/lab_system.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStandIn = R"(#!/bin/sh
rules=""
prev=""
for a in "$@"; do
  if [ "$prev" = "-S" ]; then rules="$a"; fi
  prev="$a"
done
n=0
bad=0
while IFS= read -r line; do
  n=$((n + 1))
  case "$line" in
    \#*) ;;
    *BAD-RULE*)
      echo "Error: detect-parse: unknown rule keyword 'bad'." >&2
      printf 'Error: detect: error parsing signature "%s" from file %s at line %d\n' \
        "$line" "$rules" "$n" >&2
      bad=1;;
  esac
done < "$rules"
if [ "$bad" = 0 ]; then echo "rules loaded"; exit 0; fi
echo "Error: suricata: Loading signatures failed." >&2
exit 1
)";

std::string Rule(int sid, const std::string& msg) {
  return "alert tcp any any -> any any (msg:\"" + msg + "\"; sid:" + std::to_string(sid) +
         "; rev:1;)";
}

class RuleQuarantineTest : public tutest::LabSystemTest {
 protected:
  void SetUp() override {
    server_.Get("/lab.rules", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(Rule(1, "good") + "\n" + Rule(2, "BAD-RULE") + "\n", "text/plain");
    });
    server_.Start();
    const fs::path bin = root_ / "bin";
    tutest::WriteFile(bin / "suricata", kStandIn);
    fs::permissions(bin / "suricata", fs::perms::owner_all);
    env_ = {"PATH=" + bin.string() + ":" + std::getenv("PATH")};
  }

  std::string Document(bool quarantine) const {
    return "sources:\n- name: lab\n  url: " + server_.Url("/lab.rules") +
           "\n"
           "suricata:\n  test_ruleset: true\n  fail_on_ruleset_error: true\n"
           "  quarantine_failing_rules: " +
           (quarantine ? "true" : "false") +
           "\n"
           "input_management:\n  default_input: false\n" +
           tutest::kNoPublicSuffix +
           "push_content:\n  suricata: true\n"
           "sensors:\n- name: watcher\n  type: none\n";
  }

  tutest::LocalServer server_;
};

TEST_F(RuleQuarantineTest, WithheldWithoutQuarantinePublishedWithIt) {
  const fs::path published =
      root_ / "var/tessarine-update/files/lab/suricata-rulesets/suricata.rules";
  LoadPolicy("import", Document(false));
  auto withheld = Run({"-o"});
  ASSERT_EQ(withheld.status, 0) << withheld.out << withheld.err;
  EXPECT_FALSE(fs::exists(published)) << withheld.out << withheld.err;

  LoadPolicy("update", Document(true));
  auto run = Run({"-o"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(tutest::ReadFile(published), Rule(1, "good") +
                                             "\n# quarantined: unknown rule keyword 'bad'.\n#" +
                                             Rule(2, "BAD-RULE") + "\n");
  EXPECT_NE((run.out + run.err)
                .find("Suricata ruleset for policy lab: quarantined 1 rules that failed the "
                      "Suricata test, publishing the rest: sid 2 (unknown rule keyword 'bad'.)"),
            std::string::npos)
      << run.out << run.err;
}

}  // namespace
