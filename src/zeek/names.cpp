/*
 * Refuses names that cannot stand as one path component; CheckPolicyName runs the general check
 * first, then adds its own rule.
 */
#include "zeek/names.h"

namespace zeek::detail {

tu::Status CheckPathComponent(std::string_view name, std::string_view what) {
  bool bad = name.empty() || name == "." || name == "..";
  for (char c : name) {
    // With a signed char, UTF-8 bytes from 0x80 up would be negative and wrongly count as below
    // 0x20.
    auto u = static_cast<unsigned char>(c);
    if (c == '/' || u < 0x20 || u == 0x7f) bad = true;
  }
  if (bad) {
    return tu::Failf(tu::ErrorKind::InvalidInput, "invalid {} {:?}: not a single safe file name",
                     what, name);
  }
  return tu::Ok();
}

tu::Status CheckPolicyName(std::string_view policy) {
  TU_TRY(CheckPathComponent(policy, "policy name"));
  // front() needs a non-empty name, which the check above guarantees.
  if (policy.front() == '-') {
    return tu::Failf(tu::ErrorKind::InvalidInput, "invalid policy name {:?}: begins with \"-\"",
                     policy);
  }
  return tu::Ok();
}

}  // namespace zeek::detail
