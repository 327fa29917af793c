/*
 * Checks how INI text becomes sections and how manifest keys resolve to packages. The real index
 * is read twice, by the parser under test and by a separate regular-expression reader in the
 * anonymous namespace, so the expected matches do not come from the code being checked. Manifest
 * puts key lines under a [bundle] section, and the parsed result goes to GeneratePackageList with
 * an index pointer and a flag. Where messages matter, the log capture is opened before the call
 * that writes them. The index test skips itself when the index file is absent; the other tests
 * need no data file.
 */
#include "tessarinePackageManager/package_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/capture_log.h"
#include "tessarinePackageManager/ini.h"

namespace tpm = tessarinePackageManager;
namespace fs = std::filesystem;

namespace {

const fs::path kIndex = fs::path(TU_SHARED_DATA) / "zeek-packages" / "aggregate.meta";

// Every "[section]" of the real index and its "url", read with a regular
// expression line by line.
std::vector<std::pair<std::string, std::string>> IndexEntries() {
  std::ifstream in(kIndex);
  std::vector<std::pair<std::string, std::string>> out;
  const std::regex section(R"(^\[(.+)\]\s*$)"), url(R"(^url\s*=\s*(\S+)\s*$)");
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    // A url line before the first section is dropped because there is no entry to attach it to. A
    // second url in one section overwrites the first, which agrees with the parser's rule that the
    // last value wins.
    if (std::regex_match(line, m, section))
      out.emplace_back(m[1], "");
    else if (!out.empty() && std::regex_match(line, m, url))
      out.back().second = m[1];
  }
  return out;
}

// The entries whose trailing path elements equal the key's elements.
std::vector<std::pair<std::string, std::string>> ExpectedMatches(const std::string& key) {
  auto split = [](const std::string& s) {
    std::vector<std::string> parts;
    std::stringstream ss(s);
    // A trailing slash adds no empty element: "a/b/" splits into "a" and "b", because getline
    // finds nothing left to read after the last delimiter.
    for (std::string p; std::getline(ss, p, '/');) parts.push_back(p);
    return parts;
  };
  const auto want = split(key);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : IndexEntries()) {
    const auto have = split(e.first);
    // The size check must come first, since this form of std::equal reads as many elements from
    // have as want holds. Whole elements are compared from the end: "ja4" matches "foxio/ja4",
    // while "a4" matches neither, as it is only part of an element.
    if (have.size() >= want.size() && std::equal(want.rbegin(), want.rend(), have.rbegin()))
      out.push_back(e);
  }
  return out;
}

tpm::IniFile Manifest(const std::string& body) {
  return tpm::ParseINI("[bundle]\n" + body, "manifest");
}

}  // namespace

TEST(Ini, SectionsKeysContinuationsCommentsAndBadLines) {
  tutest::CaptureLog log;
  const auto ini = tpm::ParseINI(
      "; comment\n"
      "stray line before a section\n"
      "[a/b]\n"
      "url = https://x/y = z\n"
      "depends = \n"
      "\tzkg >=2.0\n"
      "\tzeek >=4.0.0\n"
      "# note\n"
      "no delimiter here\n"
      "url=https://again\n"
      "[ c ]\n"
      " = empty key\n",
      "test.ini");
  // Fatal on failure, because the checks below index sections 0 and 1.
  ASSERT_EQ(ini.sections.size(), 2u);
  EXPECT_EQ(ini.sections[0].name, "a/b");
  EXPECT_EQ(ini.sections[0].Get("url"), "https://again");  // last value wins
  EXPECT_EQ(ini.sections[0].keys.front().first, "url");    // at its first position
  // The value on the key's own line is empty and the indented lines supply the rest. They lose
  // their tab and are joined by one newline, with no newline in front.
  EXPECT_EQ(ini.sections[0].Get("depends"), "zkg >=2.0\nzeek >=4.0.0");
  EXPECT_EQ(ini.sections[1].name, "c");
  EXPECT_TRUE(ini.sections[1].keys.empty());
  const std::string text = log.Text();
  // Line numbers start at 1 and count comments and continuation lines too, so the last input line
  // is reported as 12. The quoted text is trimmed: " = empty key" appears without its leading
  // space.
  EXPECT_NE(text.find("line 2 that cannot be parsed: stray line before a section"),
            std::string::npos);
  EXPECT_NE(text.find("line 9 that cannot be parsed: no delimiter here"), std::string::npos);
  EXPECT_NE(text.find("line 12 that cannot be parsed: = empty key"), std::string::npos);
}

TEST(Ini, LoadFailsForMissingFile) {
  tutest::CaptureLog log;
  auto r = tpm::LoadINIfile("/nonexistent/dir/aggregate.meta");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().What().find("loading INI file"), std::string::npos);
}

TEST(PackageList, ResolvesKeysAgainstTheRealIndex) {
  if (!fs::exists(kIndex)) GTEST_SKIP() << "no index at " << kIndex;
  auto index = tpm::LoadINIfile(kIndex);
  ASSERT_TRUE(index);
  // Equal section counts first show that both readers saw the same index, before single keys are
  // compared.
  ASSERT_EQ(index->sections.size(), IndexEntries().size());

  struct Case {
    std::string key;
    size_t matches;  // what the independent reading must find
  };
  // "ja3" is also the tail of "hosom/bro-ja3": a look-alike that must not match.
  const Case cases[] = {{"ja3", 1}, {"foxio/ja4", 1}, {"hassh", 1},
                        {"ja4", 2}, {"a4", 0},        {"no-such-package-here", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto expected = ExpectedMatches(c.key);
    // Ties the table to the index data: if the index gains or loses a matching entry, the test
    // stops here and not in a check of the resolver.
    ASSERT_EQ(expected.size(), c.matches);
    std::vector<std::string> names;
    for (const auto& e : expected) names.push_back(e.first);
    EXPECT_EQ(tpm::MatchingSections(*index, c.key), names);

    tutest::CaptureLog log;
    // With the flag false the key is looked up in the index that is passed in.
    auto list = tpm::GeneratePackageList(Manifest(c.key + " = v1.2\n"), &*index, false);
    ASSERT_TRUE(list) << list.error().What();
    if (c.matches == 1) {
      ASSERT_EQ(list->size(), 1u);
      // The package name is the part after the last slash: "foxio/ja4" gives "ja4". For "ja3"
      // rfind returns npos, and npos + 1 wraps to 0, so the whole key is the name.
      EXPECT_EQ((*list)[0],
                (tpm::Package{c.key.substr(c.key.rfind('/') + 1), expected[0].second, "v1.2"}));
    } else if (c.matches == 0) {
      ASSERT_EQ(list->size(), 1u);  // tried as a git URL
      EXPECT_EQ((*list)[0].URL, c.key);
    } else {
      // An ambiguous key is not an error: the call succeeds, the key adds no package, and the log
      // lists the candidates.
      EXPECT_TRUE(list->empty());
      EXPECT_NE(log.Text().find(c.key + " matches multiple packages: [anthonykasza/ja4 foxio/ja4]"),
                std::string::npos)
          << log.Text();
    }
  }
}

TEST(PackageList, OfflineKeysAreURLsAndNamesAreChecked) {
  tpm::IniFile index = tpm::ParseINI("[org/pkg]\nurl = https://example.invalid/org/pkg\n", "index");
  const std::string body =
      "file:///srv/git/pkg.git = master\n"
      "https://host/org/other/ = v1\n";
  const tpm::IniFile* indexes[] = {nullptr, &index};
  // With the flag true the result must be the same whether the index is null or present.
  for (const tpm::IniFile* idx : indexes) {
    auto list = tpm::GeneratePackageList(Manifest(body), idx, true);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    // The name comes from the last path element without ".git", and a trailing slash is ignored,
    // but the URL is kept exactly as written.
    EXPECT_EQ((*list)[0], (tpm::Package{"pkg", "file:///srv/git/pkg.git", "master"}));
    EXPECT_EQ((*list)[1], (tpm::Package{"other", "https://host/org/other/", "v1"}));
  }
  struct Bad {
    std::string manifest;
    std::string error;
  };
  // The second manifest collides because both URLs reduce to the name "pkg", although they differ
  // in host and suffix. In the third, the last path element ".." would become the package name.
  const Bad bad[] = {
      {"[other]\nx = y\n", "no [bundle] section"},
      {"[bundle]\nfile:///a/pkg = master\nhttps://b/pkg.git = v1\n", "two packages named pkg"},
      {"[bundle]\nfile:///a/.. = master\n", "invalid package name"},
      {"[bundle]\nfile:///a/pkg =\n", "has no version"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.manifest);
    auto list = tpm::GeneratePackageList(tpm::ParseINI(b.manifest, "m"), nullptr, true);
    ASSERT_FALSE(list);
    EXPECT_NE(list.error().What().find(b.error), std::string::npos) << list.error().What();
  }
}
