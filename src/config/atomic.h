// Replacing a file so that readers see either the old or the new content.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"

namespace meshkeep::config {

// Writes data to a fresh temporary file beside path ("<name>.tmp-<digits>",
// created exclusively), sets perm explicitly (the umask does not apply),
// fsyncs, closes and renames it over path. The temporary file never outlives
// the call. Errors: "create temp file: %w", "chmod temp file: %w", "write
// temp file: %w", "fsync temp file: %w", "close temp file: %w", "rename temp
// file: %w".
base::Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t perm);

}  // namespace meshkeep::config
