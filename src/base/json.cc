#include "base/json.h"
#include "base/json_bounds.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/strings.h"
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

namespace {

const JsonShape kAnyShape{};

// The DOM builder with a nesting limit, a value budget and a shape: deeper
// input stops the parse at the first container past the limit, before
// anything below it is built; so does the value past the budget; values the
// shape does not name are read past without being built. A syntax error is
// kept, not thrown, so the caller decides how much of the input its message
// may show.
class BoundedDomParser : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  BoundedDomParser(Json& root, const JsonShape& shape, size_t max_values)
      : Base(root, /*allow_exceptions=*/false), next_(&shape), max_values_(max_values) {}

  bool null() {
    return Value([&] { return Base::null(); });
  }
  bool boolean(bool v) {
    return Value([&] { return Base::boolean(v); });
  }
  bool number_integer(Json::number_integer_t v) {
    return Value([&] { return Base::number_integer(v); });
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    return Value([&] { return Base::number_unsigned(v); });
  }
  bool number_float(Json::number_float_t v, const std::string& s) {
    return Value([&] { return Base::number_float(v, s); });
  }
  bool string(std::string& v) {
    return Value([&] { return Base::string(v); });
  }
  bool binary(Json::binary_t& v) {
    return Value([&] { return Base::binary(v); });
  }

  bool start_object(std::size_t n) {
    if (!Enter()) return false;
    if (skip_ > 0 || !next_) return Skip();
    const JsonShape* shape = next_;
    const bool fits = shape->kind == JsonShape::Kind::kAny || shape->kind == JsonShape::Kind::kObject ||
                      shape->kind == JsonShape::Kind::kMap;
    if (!Count() || !Base::start_object(n)) return false;
    frames_.push_back({fits ? shape : nullptr, !fits});
    return true;
  }
  bool start_array(std::size_t n) {
    if (!Enter()) return false;
    if (skip_ > 0 || !next_) return Skip();
    const JsonShape* shape = next_;
    const bool fits = shape->kind == JsonShape::Kind::kAny || shape->kind == JsonShape::Kind::kList;
    if (!Count() || !Base::start_array(n)) return false;
    frames_.push_back({fits ? shape : nullptr, !fits});
    if (!fits) {
      next_ = nullptr;
    } else {
      next_ = shape->kind == JsonShape::Kind::kAny ? &kAnyShape : shape->element;
    }
    return true;
  }
  bool key(std::string& k) {
    if (skip_ > 0) return true;
    const Frame& f = frames_.back();
    if (f.drop_contents) {
      next_ = nullptr;
      return true;
    }
    switch (f.shape->kind) {
      case JsonShape::Kind::kAny:
        next_ = &kAnyShape;
        break;
      case JsonShape::Kind::kMap:
        next_ = f.shape->element;
        break;
      default:
        next_ = f.shape->Member(k);
        break;
    }
    // An unknown member is not entered into the object at all.
    return next_ ? Base::key(k) : true;
  }
  bool end_object() {
    --depth_;
    if (skip_ > 0) return Leave();
    frames_.pop_back();
    AfterValue();
    return Base::end_object();
  }
  bool end_array() {
    --depth_;
    if (skip_ > 0) return Leave();
    frames_.pop_back();
    AfterValue();
    return Base::end_array();
  }

  template <class Exception>
  bool parse_error(std::size_t position, const std::string&, const Exception& ex) {
    error_ = ex.what();
    error_id_ = ex.id;
    error_position_ = position;
    return false;
  }

  bool too_deep() const { return too_deep_; }
  bool too_many() const { return too_many_; }
  // The decoder's message ("" when none), its id and the byte offset just
  // past what it had read.
  const std::string& error() const { return error_; }
  int error_id() const { return error_id_; }
  size_t error_position() const { return error_position_; }

 private:
  struct Frame {
    const JsonShape* shape;  // null while its contents are dropped
    bool drop_contents;
  };

  bool Enter() {
    if (++depth_ <= kMaxJsonDepth) return true;
    too_deep_ = true;
    return false;
  }
  bool Count() {
    if (++values_ <= max_values_) return true;
    too_many_ = true;
    return false;
  }
  // A scalar value: built by `build` unless skipped.
  template <typename Build>
  bool Value(Build build) {
    if (skip_ > 0) return true;
    if (!next_) {
      AfterValue();
      return true;
    }
    if (!Count()) return false;
    AfterValue();
    return build();
  }
  bool Skip() {
    ++skip_;
    return true;
  }
  bool Leave() {
    if (--skip_ == 0) AfterValue();
    return true;
  }
  // Sets the shape of the next value inside the current container.
  void AfterValue() {
    if (frames_.empty()) {
      next_ = nullptr;
      return;
    }
    const Frame& f = frames_.back();
    if (f.drop_contents) {
      next_ = nullptr;
    } else if (f.shape->kind == JsonShape::Kind::kList) {
      next_ = f.shape->element;
    } else if (f.shape->kind == JsonShape::Kind::kAny) {
      next_ = &kAnyShape;
    } else {
      next_ = nullptr;  // objects and maps set it at each key
    }
  }

  std::vector<Frame> frames_;
  const JsonShape* next_;
  size_t max_values_;
  size_t values_ = 0;
  size_t depth_ = 0;
  size_t skip_ = 0;  // depth inside a container that is read past
  bool too_deep_ = false;
  bool too_many_ = false;
  std::string error_;
  int error_id_ = 0;
  size_t error_position_ = 0;
};

// The decoder's id for a number too large for a double.
constexpr int kNumberOverflowError = 406;

// Drops the library's "[json.exception.parse_error.101] " tag.
std::string UntaggedMessage(std::string what) {
  if (auto p = what.find("] "); p != std::string::npos && what.starts_with("[json.exception")) {
    what = what.substr(p + 2);
  }
  return what;
}

// The decoder's message with the input it quotes ("last read: '...'") cut to
// kMaxQuotedInputBytes.
std::string BoundDecoderMessage(std::string what) {
  what = UntaggedMessage(std::move(what));
  constexpr std::string_view kLastRead = "last read: '";
  const size_t at = what.find(kLastRead);
  if (at == std::string::npos) return what;
  const size_t start = at + kLastRead.size();
  std::string_view quoted = std::string_view(what).substr(start);
  if (quoted.ends_with('\'')) quoted.remove_suffix(1);
  if (quoted.size() <= kMaxQuotedInputBytes) return what;
  return what.substr(0, start) + std::string(TruncateUTF8(quoted, kMaxQuotedInputBytes)) + "...'";
}

// What went wrong, in the decoder's words but with nothing of the input: its
// position prefix is dropped (the caller gives one) and so is everything from
// the quoted input on.
std::string ErrorKind(const BoundedDomParser& sax) {
  if (sax.error_id() == kNumberOverflowError) return "number out of range";
  if (sax.error().ends_with("; expected end of input")) return "data after the document";
  std::string what = UntaggedMessage(sax.error());
  if (auto p = what.find(": "); p != std::string::npos && what.starts_with("parse error")) what = what.substr(p + 2);
  if (auto p = what.find("; last read: '"); p != std::string::npos) what.resize(p);
  return what;
}

// "line L, column C" of the byte at offset (both counted from 1).
std::string LineColumn(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(offset - line_start + 1);
}

// A copy of text in which every number too large for a double reads as a
// zero of the same length ("1e400" becomes "0.000"). The decoder refuses such
// numbers outright, which would fail a whole document over a key nobody
// reads; no record holds a fractional number, so as "some number" it is
// still refused wherever a record expects anything in particular.
std::string NeutralizeHugeNumbers(std::string_view text) {
  std::string out(text);
  bool in_string = false;
  for (size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    size_t end = i;
    while (end < out.size() && std::string_view("+-.0123456789eE").find(out[end]) != std::string_view::npos) ++end;
    const std::string token = out.substr(i, end - i);
    const size_t sign = token.starts_with('-') ? 1 : 0;
    if (token.size() >= sign + 3 && !std::isfinite(std::strtod(token.c_str(), nullptr))) {
      out.replace(i + sign, token.size() - sign, "0." + std::string(token.size() - sign - 2, '0'));
    }
    i = end - 1;
  }
  return out;
}

enum class ParseMode { kFirstValue, kWholeDocument };

Result<Json> Parse(std::string_view text, ParseMode mode, const JsonShape& shape) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  if (i == text.size()) return Fail(mode == ParseMode::kWholeDocument ? "empty document" : "EOF");
  std::string neutralized;
  for (int attempt = 0;; ++attempt) {
    Json j;
    BoundedDomParser sax(j, shape, kJsonMinValues + text.size() / kJsonBytesPerValue);
    try {
      // In first-value mode the parse stops after the first complete value,
      // which is what a decoder reading one value from a body does.
      if (Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json,
                          /*strict=*/mode == ParseMode::kWholeDocument)) {
        // The decoder takes a NUL byte for the end of its input, so a file
        // with anything after a NUL would pass as complete; a NUL inside a
        // string is refused by the decoder, so one found now is outside it.
        if (const size_t nul = text.find('\0');
            mode == ParseMode::kWholeDocument && nul != std::string_view::npos) {
          return Fail(LineColumn(text, nul) + ": data after the document");
        }
        return j;
      }
    } catch (const Json::exception& e) {
      if (mode == ParseMode::kWholeDocument) return Fail("invalid document");
      return Fail(BoundDecoderMessage(e.what()));
    }
    if (sax.too_deep()) return Fail("exceeded max depth");
    if (sax.too_many()) return Fail("document holds more values than its size allows");
    if (sax.error_id() == kNumberOverflowError && attempt == 0) {
      neutralized = NeutralizeHugeNumbers(text);
      text = neutralized;
      continue;
    }
    if (sax.error().empty()) return Fail("unexpected end of JSON input");
    if (mode == ParseMode::kFirstValue) return Fail(BoundDecoderMessage(sax.error()));
    return Fail(LineColumn(text, sax.error_position() > 0 ? sax.error_position() - 1 : 0) + ": " +
                ErrorKind(sax));
  }
}

}  // namespace

const JsonShape* JsonShape::Member(std::string_view key) const {
  for (const auto& [name, shape] : members) {
    if (name == key) return shape;
  }
  return nullptr;
}

Result<Json> ParseJson(std::string_view text) {
  return Parse(text, ParseMode::kFirstValue, kAnyShape);
}

Result<Json> ParseJson(std::string_view text, const JsonShape& shape) {
  return Parse(text, ParseMode::kFirstValue, shape);
}

Result<Json> ParseJsonDocument(std::string_view text) {
  return Parse(text, ParseMode::kWholeDocument, kAnyShape);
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
