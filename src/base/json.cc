#include "base/json.h"

#include <charconv>
#include <sstream>

#include "base/utf8.h"

namespace meshkeep::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned c) {
  out += "\\u";
  out.push_back(kHex[(c >> 12) & 15]);
  out.push_back(kHex[(c >> 8) & 15]);
  out.push_back(kHex[(c >> 4) & 15]);
  out.push_back(kHex[c & 15]);
}

// True for bytes that can be copied to the output without a look.
constexpr bool IsPlain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    size_t start = i;
    while (i < n && IsPlain(static_cast<unsigned char>(s[i]))) ++i;
    out.append(s.data() + start, i - start);
    if (i >= n) break;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: AppendUnicodeEscape(out, c);  // other controls and < > &
      }
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    if (!d.valid) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      AppendUnicodeEscape(out, d.rune);
    } else {
      out.append(s.data() + i, d.size);
    }
    i += d.size;
  }
  out.push_back('"');
}

void JsonWriter::Newline(size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) out_.push_back(',');
  if (indent_) Newline(counts_.size());
}

void JsonWriter::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  counts_.push_back(0);
}

void JsonWriter::EndObject() {
  const bool any = counts_.back() > 0;
  counts_.pop_back();
  if (indent_ && any) Newline(counts_.size());
  out_.push_back('}');
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  counts_.push_back(0);
}

void JsonWriter::EndArray() {
  const bool any = counts_.back() > 0;
  counts_.pop_back();
  if (indent_ && any) Newline(counts_.size());
  out_.push_back(']');
}

void JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendJsonString(out_, key);
  out_ += indent_ ? ": " : ":";
  after_key_ = true;
}

void JsonWriter::String(std::string_view value) {
  BeforeValue();
  AppendJsonString(out_, value);
}

void JsonWriter::Int(int64_t value) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
}

void JsonWriter::Uint(uint64_t value) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
}

void JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
}

void JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
}

void JsonWriter::Time(const base::Time& t) {
  BeforeValue();
  out_.push_back('"');
  out_ += t.FormatRFC3339Nano();
  out_.push_back('"');
}

void JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
}

Result<Json> ParseJson(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  if (i == text.size()) return Fail("EOF");
  try {
    // Stream extraction stops after the first complete value, which is what
    // a decoder reading one value from a body does.
    std::istringstream in{std::string(text)};
    Json j;
    in >> j;
    return j;
  } catch (const Json::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto p = what.find("] "); p != std::string::npos && what.starts_with("[json.exception")) {
      what = what.substr(p + 2);
    }
    return Fail(std::move(what));
  }
}

std::string JsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "null";
  }
}

namespace {

Status TypeMismatch(std::string_view where, const Json& v, std::string_view want) {
  return Fail("json: cannot unmarshal " + JsonTypeName(v) + " into " + std::string(where) +
              " of type " + std::string(want));
}

}  // namespace

Status JsonFields::CheckObject(const Json& v, std::string_view where) {
  if (v.is_null() || v.is_object()) return {};
  return TypeMismatch(where, v, "object");
}

const Json* JsonFields::Get(std::string_view key) const {
  if (!obj_.is_object()) return nullptr;
  auto it = obj_.find(key);
  if (it == obj_.end() || it->is_null()) return nullptr;
  return &*it;
}

Status JsonFields::TypeError(std::string_view key, const Json& v, std::string_view want) const {
  return TypeMismatch(where_ + "." + std::string(key), v, want);
}

Status JsonToString(const Json& v, std::string_view where, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeMismatch(where, v, "string");
  out = v.get_ref<const std::string&>();
  return {};
}

Status JsonToTime(const Json& v, std::string_view where, base::Time& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeMismatch(where, v, "time");
  auto t = base::Time::ParseRFC3339(v.get_ref<const std::string&>());
  if (!t) return Fail(t.error());
  out = *t;
  return {};
}

Status JsonFields::Str(std::string_view key, std::string& out) const {
  const Json* v = Get(key);
  if (!v) return {};
  return JsonToString(*v, where_ + "." + std::string(key), out);
}

Status JsonFields::Int(std::string_view key, int64_t& out) const {
  const Json* v = Get(key);
  if (!v) return {};
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return {};
  }
  if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v->get<uint64_t>());
    return {};
  }
  return TypeError(key, *v, "int64");
}

Status JsonFields::Int(std::string_view key, int& out) const {
  int64_t wide = out;
  if (auto s = Int(key, wide); !s) return s;
  out = static_cast<int>(wide);
  if (out != wide) return TypeError(key, *Get(key), "int");
  return {};
}

Status JsonFields::Uint(std::string_view key, uint64_t& out) const {
  const Json* v = Get(key);
  if (!v) return {};
  if (v->is_number_unsigned()) {
    out = v->get<uint64_t>();
    return {};
  }
  if (v->is_number_integer() && v->get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(v->get<int64_t>());
    return {};
  }
  return TypeError(key, *v, "uint64");
}

Status JsonFields::Bool(std::string_view key, bool& out) const {
  const Json* v = Get(key);
  if (!v) return {};
  if (!v->is_boolean()) return TypeError(key, *v, "bool");
  out = v->get<bool>();
  return {};
}

Status JsonFields::Time(std::string_view key, base::Time& out) const {
  const Json* v = Get(key);
  if (!v) return {};
  return JsonToTime(*v, where_ + "." + std::string(key), out);
}

Status JsonFields::OptTime(std::string_view key, std::optional<base::Time>& out) const {
  const Json* v = Get(key);
  if (!v) return {};
  base::Time t;
  if (auto s = JsonToTime(*v, where_ + "." + std::string(key), t); !s) return s;
  out = t;
  return {};
}

Status JsonFields::OptStr(std::string_view key, std::optional<std::string>& out) const {
  const Json* v = Get(key);
  if (!v) return {};
  std::string value;
  if (auto s = JsonToString(*v, where_ + "." + std::string(key), value); !s) return s;
  out = std::move(value);
  return {};
}

Status JsonFields::OptBool(std::string_view key, std::optional<bool>& out) const {
  const Json* v = Get(key);
  if (!v) return {};
  if (!v->is_boolean()) return TypeError(key, *v, "bool");
  out = v->get<bool>();
  return {};
}

Status JsonFields::StrList(std::string_view key, std::optional<std::vector<std::string>>& out) const {
  const Json* v = Get(key);
  if (!v) return {};
  if (!v->is_array()) return TypeError(key, *v, "[]string");
  std::vector<std::string> list;
  list.reserve(v->size());
  const std::string where = where_ + "." + std::string(key);
  for (const Json& e : *v) {
    std::string s;
    if (auto st = JsonToString(e, where, s); !st) return st;
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return {};
}

Status JsonFields::StrMap(std::string_view key, std::map<std::string, std::string>& out) const {
  const Json* v = Get(key);
  if (!v) return {};
  if (!v->is_object()) return TypeError(key, *v, "map[string]string");
  const std::string where = where_ + "." + std::string(key);
  for (auto it = v->begin(); it != v->end(); ++it) {
    std::string s;
    if (auto st = JsonToString(it.value(), where, s); !st) return st;
    out[it.key()] = std::move(s);
  }
  return {};
}

}  // namespace meshkeep::base
