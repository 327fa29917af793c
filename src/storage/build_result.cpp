/*
 * Keeps the list of a build's outputs, where Set leaves one entry per kind, Add allows several,
 * and Find and PathOf answer with the first.
 */
#include <algorithm>
#include <utility>

#include "storage/sensor_records.h"

namespace storage {

// The pointer leads into Outputs, so do not hold it across Set or Add.
const Output* BuildResult::Find(OutputKind kind) const {
  auto it = std::ranges::find(Outputs, kind, &Output::kind);
  return it == Outputs.end() ? nullptr : &*it;
}

bool BuildResult::IsNew(OutputKind kind) const {
  return std::ranges::any_of(Outputs, [&](const Output& o) { return o.kind == kind && o.is_new; });
}

std::string BuildResult::PathOf(OutputKind kind) const {
  const Output* o = Find(kind);
  return o ? o->path : std::string();
}

std::vector<std::string> BuildResult::NewPaths(OutputKind kind) const {
  std::vector<std::string> out;
  for (const Output& o : Outputs) {
    if (o.kind == kind && o.is_new) out.push_back(o.path);
  }
  return out;
}

void BuildResult::Set(OutputKind kind, std::string path, bool is_new) {
  // Earlier entries of the kind go first, so a replaced kind moves to the end of the list.
  std::erase_if(Outputs, [&](const Output& o) { return o.kind == kind; });
  Outputs.push_back({kind, std::move(path), is_new});
}

void BuildResult::Add(OutputKind kind, std::string path, bool is_new) {
  Outputs.push_back({kind, std::move(path), is_new});
}

}  // namespace storage
