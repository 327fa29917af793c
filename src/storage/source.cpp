// The descriptors of the records of storage/source.h.
#include "storage/source.h"

namespace storage {

const RecordDesc& Source::Desc() {
  using T = Source;
  static const RecordDesc d =
      StoredRecord("Source",
                   {
                       TU_FIELD(ID).AutoIncrement(),
                       TU_FIELD(CreatedAt).Flags(kCreatedAt),
                       TU_FIELD(UpdatedAt).Flags(kUpdatedAt),
                       TU_FIELD(Name, "name"),
                       TU_FIELD(Filename, "filename"),
                       TU_FIELD(URL, "url").Unique(),
                       TU_FIELD(SourceType, "source_type").Default("suricata"),
                       TU_FIELD(GlobalCache, "global_cache"),
                       TU_FIELD(AuthType, "auth_type"),
                       TU_FIELD(AuthToken, "auth_token").Secret(),
                       TU_FIELD(AuthTokenHeader, "auth_token_header").Default("Authorization"),
                       TU_FIELD(AuthUsername, "username"),
                       TU_FIELD(AuthEncPass, "encrypted_pass").Secret(),
                       TU_FIELD(IgnoreTLS, "ignore_tls"),
                   },
                   "sources");
  return d;
}

}  // namespace storage
