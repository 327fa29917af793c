/*
 * Keeps the default texts of four configuration files as compile-time constants and offers them
 * both through one accessor per text and as a list pairing each with its file name.
 * ReplaceConfigFile is independent of them: it writes whatever text the caller passes, and nothing
 * here writes a default unasked.
 */
#include "configvars/default_files.h"

#include "helpers/files.h"

namespace configvars {

namespace {

// The text starts right after the opening parenthesis, so the file has no blank first line. Every
// line begins with "#", so a new rule example should too.
constexpr std::string_view kDisable = R"txt(# Tessarine-update - disable.conf
#
# Rules matching a line of this file are disabled. One selector per line:
#   2019401                     a rule by SID
#   1:2019401                   a rule by GID:SID
#   re:heartbleed               rules whose text matches an expression
#   classtype:misc-activity     rules of one class type
#
# Disable every rule of a rules file, by file name or by group:
# filename:emerging-games.rules
# group:emerging-info.rules
)txt";

constexpr std::string_view kEnable = R"txt(# Tessarine-update - enable.conf
#
# Rules matching a line of this file are enabled, also when they are
# disabled in their rules file. The syntax is that of disable.conf:
#   2019401       a rule by SID
#   1:2019401     a rule by GID:SID
#   re:trojan     rules whose text matches
)txt";

// The "txt" delimiter is needed here: the last example contains a parenthesis followed by a quote,
// which would end a plain raw string early.
constexpr std::string_view kModify = R"txt(# Tessarine-update - modify.conf
#
# Each line changes the rules it selects. A line holds a selector and an
# instruction, separated by a blank. Selectors are those of disable.conf:
# a SID, a GID:SID pair, a comma-separated list of them, re:<expression>,
# protocol:, srcaddress:, srcport:, destaddress:, destport:, classtype:,
# metadata: or * for every rule.
#
# New format: <selector> <field>:<new value>
# Modifiable fields: Msg, SID, GID, Rev, Priority, Protocol, SrcAddress,
# SrcPort, DestAddress, DestPort, Classtype, Metadata, MetadataAppend,
# Threshold and Other (every option without a field of its own).
# A value may be quoted; one trailing ";" is dropped. Msg gets its quotes
# back, MetadataAppend adds to the rule's metadata.
#   2019401 Classtype:trojan-activity
#   2019401,2019402 Msg:"My msg"
#   re:ET\sSCAN Priority:10
#   2019401 RuleOptions:msg:"New text"; sid:2019401; rev:2;
# RuleOptions: replaces the whole option part of the rule.
#
# Legacy format: <selector> "<expression>" "<replacement>"
# Every match of the expression in the rule text is replaced; $1 or ${name}
# insert a group of the match. Both parts are enclosed in double quotes.
#   2019401 "alert" "drop"
#
# Example that adds a reference option to a rule:
# 2024792 "(sid:2024792;)" "reference:url,example.com/advisory; $1"
)txt";

// Unlike the three texts above, this one has no "#" lines: its section and both entries are live
// content.
constexpr std::string_view kManifest = R"txt([bundle]
icannTLD = master
https://github.com/corelight/cve-2020-5902-f5bigip = master
)txt";

}  // namespace

// The view points at a string literal, so it stays valid for the whole run; the same holds for the
// three accessors below.
std::string_view DisableConf() {
  return kDisable;
}
std::string_view EnableConf() {
  return kEnable;
}
std::string_view ModifyConf() {
  return kModify;
}
std::string_view BundleManifest() {
  return kManifest;
}

// The list is built on the first call, which C++ makes thread-safe, and later calls return the
// same object. A new default file needs an entry here besides its constant.
const std::vector<DefaultFile>& DefaultFiles() {
  static const std::vector<DefaultFile> files = {
      {"disable.conf", kDisable},
      {"enable.conf", kEnable},
      {"modify.conf", kModify},
      {"bundle.manifest", kManifest},
  };
  return files;
}

// The mode is octal: read and write for owner and group, read for others. Without the leading zero
// it would mean different bits. The path is not checked for an existing file first.
tu::Status ReplaceConfigFile(const std::filesystem::path& path, std::string_view text) {
  TU_TRY_WRAP("writing new file", helpers::WriteFileAtomic(path, text, 0664));
  return tu::Ok();
}

}  // namespace configvars
