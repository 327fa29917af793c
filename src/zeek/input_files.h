// A policy's Zeek input files: the working input directory assembled from the
// operator's files, the downloaded sources and the global files, and the
// default input files seeded once into the operator's directory.
//
// Thread use: these functions touch the policy's directories; run at most one
// of them per policy at a time (the policy pipeline runs policies in turn).
#pragma once

#include <filesystem>
#include <string_view>

#include "helpers/error.h"

namespace zeek {

// Fills working/P/input. Creates working/P/input, configs/P/local-input,
// working/P/input-sources and global/global-input when missing (set-group-id,
// 0775; "creating directory: <cause>"). Then, for the regular files of
// local-input, input-sources and global-input, in that order and each in
// name order, runs CheckForExistingInput with the file of the same name in
// the working input directory: the first copy of a name is validated and
// copied, later ones are merged into it (the policy's own rows first). A file
// that fails is logged ("checking for existing input file: <cause>") and
// left out; a directory that cannot be listed ends the step ("listing input
// files: <cause>"). A policy name that is not one safe path component is
// refused before anything is written.
tu::Status CreateWorkingInputFiles(std::string_view policy);

// Brings `source` into `target`: when the target exists, InputMerger
// ("merging input files: <cause>"); otherwise ValidateInput ("validating input
// file: <cause>") and a plain copy ("coping working input file: <cause>").
tu::Status CheckForExistingInput(std::string_view policy, const std::filesystem::path& source,
                                 const std::filesystem::path& target);

// Checks that `path` is a readable Zeek input file. A file with a header and
// no record is accepted; any other failure gives "bad input file <path>:
// <cause>".
tu::Status ValidateInput(const std::filesystem::path& path);

// Merges `source` into `target` (target's records first, duplicates once) and
// writes the result over the target ("input writer: <cause>"). A header-only
// target is passed over; a header-only source leaves the target unchanged; a
// file that cannot be read is logged ("bad input file <path>: <cause>") and
// passed over. When neither file gives anything to merge, the target is left
// as it is.
tu::Status InputMerger(const std::filesystem::path& source, const std::filesystem::path& target);

// Seeds configs/P/local-input with the default input files, once. Does nothing
// when `default_input` is off or the marker directory ".defaultInput" exists
// there (a failure to test it gives "error: <cause>"). Otherwise creates
// local-input ("creating directory: <cause>"), writes each default file whose
// name is not already there (0664 under the process mask; a failure is logged
// with "creating file from code" and the next file follows), and creates the
// marker ("creating directory: <cause>"). An operator's file of the same name
// is never replaced, and a default file deleted later is not written again.
// A listing failure gives "listing Local Input files: <cause>".
tu::Status CopyDefaultInput(std::string_view policy, bool default_input);

}  // namespace zeek
