// The descriptors of the records of storage/source.h.
#include "storage/source.h"

namespace storage {

// URL is unique over the whole table, so policies that list the same address share one row, and a
// change to it reaches all of them. The authentication lines come from DownloadAuthFields, which
// remote configuration files use too, so an edit there alters both records.
const RecordDesc& Source::Desc() {
  using T = Source;
  static const RecordDesc d =
      StoredRecord("Source",
                   Fields(
                       {
                           TU_FIELD(ID).AutoIncrement(),
                           TU_FIELD(CreatedAt).Flags(kCreatedAt),
                           TU_FIELD(UpdatedAt).Flags(kUpdatedAt),
                           TU_FIELD(Name, "name"),
                           TU_FIELD(Filename, "filename"),
                           TU_FIELD(URL, "url").Unique(),
                           TU_FIELD(SourceType, "source_type").Default("suricata"),
                           TU_FIELD(GlobalCache, "global_cache"),
                       },
                       DownloadAuthFields<T>()),
                   "sources");
  return d;
}

}  // namespace storage
