// The local files as the daemon reads them at start: written to a private
// temporary directory and loaded through the store, so the read, the
// whole-document parse, the record reader and the migration all run.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.h"
#include "config/paths.h"
#include "config/records.h"
#include "config/store.h"
#include "fuzz/fuzz.h"

namespace meshkeep::fuzz {

inline const config::Paths& FuzzPaths() {
  static const config::Paths paths = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "meshkeep-fuzz-XXXXXX").string();
    FUZZ_CHECK(mkdtemp(tmpl.data()) != nullptr);
    return config::PathsIn(tmpl);
  }();
  return paths;
}

inline void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  FUZZ_CHECK(out.good());
}

// Loads `data` as the file `path` of FuzzPaths() with `load`; a record that
// loads is saved and loads again to the same record (compared through
// `encode`).
template <typename Load, typename Save, typename Encode>
void FuzzLocalFile(const uint8_t* data, size_t size, const std::string& path, Load load, Save save,
                   Encode encode) {
  const config::Paths& paths = FuzzPaths();
  WriteFile(path, Text(data, size));
  auto loaded = load(paths);
  if (!loaded || !loaded->found) return;
  FUZZ_CHECK(save(paths, loaded->value).has_value());
  auto again = load(paths);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->found);
  // Saving sets the current schema version; the rest must survive as is.
  auto first = loaded->value;
  first.schema_version = again->value.schema_version;
  FUZZ_CHECK(encode(first) == encode(again->value));
}

template <typename T>
std::string EncodeRecord(const T& v) {
  base::JsonWriter w;
  config::WriteJson(w, v);
  return w.Take();
}

}  // namespace meshkeep::fuzz
