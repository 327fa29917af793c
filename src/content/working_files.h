// A policy's transient working folders: filled before each run from the
// operator's local files and the global files, removed after the run.
//
//   working/P/suricata  rules files of configs/P/local-suricata and
//                       global/global-suricata (".rules" copied, ".tar.gz"
//                       archives unpacked to their ".rules"/".yar" members)
//   working/P/intel     every file of local-intel, then of global-intel
//   working/P/input     Zeek input files (zeek::CreateWorkingInputFiles)
//   working/P/yara      every file of local-yara, then of global-yara
//
// A global file replaces a local file of the same name. Missing local or
// global folders are no error (the local ones are created). A policy name
// that is not one safe path component is refused before anything is touched.
//
// Thread use: run at most one of these per policy at a time.
#pragma once

#include <string_view>

#include "helpers/error.h"

namespace content {

// Runs the four steps below in the order Suricata, intel, input, YARA; the
// first failure ends it with "creating working Suricata files: ...",
// "creating working intel files: ...", "creating working input files: ..."
// or "creating working YARA files: ...".
tu::Status CreateWorkingFiles(std::string_view policy);

// Errors: "creating directory: ...", "failed to gunzip local suricata file:
// ...", "failed to copy local suricata files: ...". A folder that cannot be
// listed is logged and counts as empty.
tu::Status CreateWorkingFilesSuricata(std::string_view policy);

// Errors: "creating directory: ...", "coping local intel files: ...".
tu::Status CreateWorkingFilesIntel(std::string_view policy);

// Errors: "creating directory: ...", "coping local YARA files: ...".
tu::Status CreateWorkingFilesYARA(std::string_view policy);

// Removes working/P/{intel,input,suricata,suricata-output,yara} with their
// content; each failure is logged ("removing directory: ...") and the next
// folder follows. The caches, suricata-configs and integration folders stay.
// Fails only for an unsafe policy name.
tu::Status CleanupWorkingFiles(std::string_view policy);

}  // namespace content
