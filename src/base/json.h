// The one JSON writer and reader behind every file and wire message.
//
// Writer: a streaming encoder that produces the exact bytes other nodes and
// tools expect: keys in the order the caller writes them, "<", ">", "&",
// U+2028 and U+2029 escaped as \u003c, \u003e, \u0026, \u2028, \u2029, invalid
// UTF-8 written as U+FFFD, and either compact or indented (two spaces, one key
// per line, "{}"/"[]" for empty containers, no trailing newline) layout.
//
// Reader: ParseJson reads only the first JSON value of a text (anything after
// it is ignored). JsonFields then decodes an object field by field: unknown
// keys are ignored, a missing key or null leaves the target untouched, and a
// value of the wrong type is an error naming the field.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/time.h"

namespace meshkeep::base {

class JsonWriter {
 public:
  explicit JsonWriter(bool indent = false) : indent_(indent) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // Writes the key of the next object member.
  void Key(std::string_view key);
  void String(std::string_view value);
  void Int(int64_t value);
  void Uint(uint64_t value);
  void Bool(bool value);
  void Null();
  void Time(const base::Time& t);
  // A value that is already compact JSON, written as it is.
  void Raw(std::string_view json);

  std::string& str() { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void Newline(size_t depth);

  std::string out_;
  bool indent_;
  bool after_key_ = false;
  // Members written so far in each open container.
  std::vector<uint32_t> counts_;
};

// Appends s as a JSON string literal (quotes included).
void AppendJsonString(std::string& out, std::string_view s);

using Json = nlohmann::json;

// Parses the first JSON value of text. Error texts follow the decoder's
// wording ("unexpected end of JSON input", "invalid character ...").
Result<Json> ParseJson(std::string_view text);

// Field-by-field decoding of one JSON object into a record.
class JsonFields {
 public:
  // `where` names the record in error messages ("state", "node", ...).
  JsonFields(const Json& object, std::string where) : obj_(object), where_(std::move(where)) {}

  // Fails unless the value is an object (null is accepted: nothing to read).
  static Status CheckObject(const Json& v, std::string_view where);

  Status Str(std::string_view key, std::string& out) const;
  Status Int(std::string_view key, int64_t& out) const;
  Status Int(std::string_view key, int& out) const;
  Status Uint(std::string_view key, uint64_t& out) const;
  Status Bool(std::string_view key, bool& out) const;
  Status Time(std::string_view key, base::Time& out) const;
  Status OptTime(std::string_view key, std::optional<base::Time>& out) const;
  // A member that may be left out: absent or null leaves `out` without
  // value, anything else (an empty text, false) gives it one.
  Status OptStr(std::string_view key, std::optional<std::string>& out) const;
  Status OptBool(std::string_view key, std::optional<bool>& out) const;
  // A list of texts; null leaves it without value, [] gives an empty list.
  Status StrList(std::string_view key, std::optional<std::vector<std::string>>& out) const;
  Status StrMap(std::string_view key, std::map<std::string, std::string>& out) const;
  // The raw member, or null when absent.
  const Json* Get(std::string_view key) const;

  const std::string& where() const { return where_; }

 private:
  Status TypeError(std::string_view key, const Json& v, std::string_view want) const;

  const Json& obj_;
  std::string where_;
};

// Decoders for a value that is not a member of an object.
Status JsonToString(const Json& v, std::string_view where, std::string& out);
Status JsonToTime(const Json& v, std::string_view where, base::Time& out);
std::string JsonTypeName(const Json& v);

}  // namespace meshkeep::base
