// The global configuration from a document or from single key=value
// settings.
//
// UpdateGlobalConf applies a global document: the keys and sections it holds
// replace the stored ones, and everything it leaves out keeps its stored
// value (a partial document never zeroes the interval, the push limit or the
// web-server settings). A document with a control character in a name, URL,
// file name or path is refused (storage/field_checks.h). The lists word_colors and
// remote_global_conf_files are rebuilt when their key is present, even as an empty list. The
// "Maxmind" global integration takes geoip.enabled and geoip.interval_hours.
// Everything is written in one transaction; a document that cannot be read
// changes nothing.
//
// A value the global record flags non-negative (an age, count, limit,
// time-out or interval) that the document gives a negative value refuses the
// whole document, naming the key.
//
// UpdateGlobalSetting writes one value named by a key derived from the global
// record's descriptors: a key of the record itself ("interval_minutes"), or
// the document key of an embedded or time-out section with "." or "_"
// between section and key, e.g. "webserver.port" or "webserver_port"; an
// "enable" key also answers to "enabled" and the other way round. The logging
// section is set through the document only. Booleans accept 1, t, T, TRUE,
// true, True and 0, f, F, FALSE, false, False; integers are signed 64-bit
// numbers whose base follows their prefix (0x hexadecimal, 0o or a leading 0
// octal, 0b binary, else decimal). The text is split at its first "=", so a
// value may contain "=". An unknown key, a text without "=", a value that
// does not convert, a negative value of a non-negative field, or a document
// file name that is not one safe path
// component is an error notice and changes nothing; only database failures
// are returned.
//
// Thread use: as the database handle (one thread at a time).
#pragma once

#include <string_view>

#include "helpers/error.h"
#include "storage/notice.h"
#include "storage/sqliteStorage/sqlite_db_policy.h"

namespace sqliteStorage {

// `format` "JSON" or "json" reads JSON, anything else YAML. Errors:
// "integrations table should not be configured directly" (a line starting
// "integrations:"), "checking for global config: ...", "adding global
// config: ...", "unmarshal JSON policy config: ...", "unmarshal YAML policy
// config: ...", "updating Global configuration: ...".
tu::Status UpdateGlobalConf(SqliteDBPolicy& db, std::string_view format, std::string_view document,
                            storage::Notices& notices);

// Errors: "error updating global config: ...", "error updating network
// config: ..." (database failures only).
tu::Status UpdateGlobalSetting(SqliteDBPolicy& db, std::string_view setting,
                               storage::Notices& notices);

}  // namespace sqliteStorage
