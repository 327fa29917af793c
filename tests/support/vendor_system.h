// The short runs the vendor system tests share, each the built program run
// with -o on LabSystemTest's private root: a run within the vendor's
// interval, a run with the vendor failing and a run from the data kept of an
// earlier one. Each checks that the published files it is given stay as they
// were; the vendor's own checks (what was asked of its stand-in, its own
// messages) stay in its test.
//
//   const auto kept = Keep({"input-files/hosts_data.tsv"});
//   RunWithinInterval("Axonius", 24, kept);
//   EXPECT_EQ(api_.discovery_requests(), 1);
//
// A run that does not exit with 0 fails the test and skips the helper's other
// checks; failures name the line of the call.
#pragma once

#include <initializer_list>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/lab_system.h"

namespace tutest {

class VendorSystemTest : public LabSystemTest {
 protected:
  // Published files (relative to the policy's files folder) and their text.
  using Kept = std::vector<std::pair<std::string, std::string>>;
  using Where = std::source_location;

  // The files `paths` as published now.
  Kept Keep(std::initializer_list<std::string> paths) const {
    Kept kept;
    for (const std::string& path : paths) kept.emplace_back(path, Published(path));
    return kept;
  }
  // Each of `kept` still published as it was.
  void ExpectKept(const Kept& kept, const Where& at = Where::current()) const {
    const ::testing::ScopedTrace trace(at.file_name(), static_cast<int>(at.line()), "kept");
    for (const auto& [path, text] : kept) EXPECT_EQ(Published(path), text) << path;
  }

  // A run that skips `name`, not due within its interval of `hours`.
  BinaryRun RunWithinInterval(const std::string& name, int hours, const Kept& kept,
                              const Where& at = Where::current()) {
    return RunAndCheck(at, "within the interval", [&](const BinaryRun& run) {
      const std::string line = "Not processing " + name + " based on an interval of " +
                               std::to_string(hours) + " hours.  Last successful run was ";
      EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
      ExpectKept(kept, at);
    });
  }
  // A run whose vendor fails with `error` (in its output or error output);
  // the run itself still succeeds.
  BinaryRun RunFailing(const std::string& error, const Kept& kept,
                       const Where& at = Where::current()) {
    return RunAndCheck(at, "with the vendor failing", [&](const BinaryRun& run) {
      EXPECT_NE((run.out + run.err).find(error), std::string::npos) << error << "\n"
                                                                    << run.out << run.err;
      ExpectKept(kept, at);
    });
  }
  // A run that uses the data kept of an earlier one for each of `names` (the
  // integrations' display names).
  BinaryRun RunCached(std::initializer_list<std::string> names, const Kept& kept,
                      const Where& at = Where::current()) {
    return RunAndCheck(at, "from the kept data", [&](const BinaryRun& run) {
      for (const std::string& name : names)
        EXPECT_NE(run.out.find("Using cached data for " + name), std::string::npos) << name << "\n"
                                                                                    << run.out;
      ExpectKept(kept, at);
    });
  }

 private:
  template <class Check>
  BinaryRun RunAndCheck(const Where& at, const char* what, Check check) {
    const ::testing::ScopedTrace trace(at.file_name(), static_cast<int>(at.line()), what);
    BinaryRun run = Run({"-o"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    if (run.status == 0) check(run);
    return run;
  }
};

}  // namespace tutest
