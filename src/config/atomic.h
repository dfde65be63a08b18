// Replacing a file so that readers see either the old or the new content.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <sys/types.h>

#include "base/error.h"

namespace meshkeep::config {

// Writes data to a fresh temporary file beside path ("<name>.tmp-<digits>",
// created exclusively), sets perm explicitly (the umask does not apply),
// fsyncs, closes and renames it over path, then fsyncs the directory so the
// rename survives a power failure. The temporary file never outlives the
// call, except when the process is killed during it. Errors: "create temp
// file: %w", "chmod temp file: %w", "write temp file: %w", "fsync temp file:
// %w", "close temp file: %w", "rename temp file: %w", "sync directory: %w".
base::Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t perm);

// Removes the temporary files that WriteFileAtomic calls killed mid-write
// left in dir for the given file names; returns the paths removed. Only
// names of WriteFileAtomic's own pattern are touched.
std::vector<std::string> RemoveStaleTempFiles(const std::string& dir, const std::vector<std::string>& names);

// The file's content; nullopt when it does not exist. Errors read
// "open <path>: ..." or "read <path>: ...".
base::Result<std::optional<std::string>> ReadWholeFile(const std::string& path);

}  // namespace meshkeep::config
