/*
 * Parses command-line flags into caller-owned variables. Each typed registration writes the
 * default into its target at once and stores a record holding a type label, usage text, default
 * text, a bool marker, a quoting choice and a setter closure that parses text into the target.
 * Parse walks the arguments, accepting -name, --name, -name=value and -name value, calls the
 * setter, and records successful names for WasSet. It stops at the first non-flag or at "--" and
 * keeps the rest for the caller. Failures print a message plus usage; the OrExit variants map help
 * to exit 0 and errors to exit 2. Targets must outlive the FlagSet, since the closures hold raw
 * pointers to them.
 */
#include "cli/flags.h"

#include <cstdlib>
#include <iostream>
#include <limits>

#include "base/quote.h"
#include "base/strings.h"

namespace meshkeep::cli {
namespace {

// 128-bit integers hold a full 64-bit magnitude and its negation without overflow. __extension__
// keeps pedantic compiler modes from warning about the non-standard type.
__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 Uint128;

// Underscores may only separate digits (or follow a base prefix): "1_000",
// "0x_ff"; never lead, trail or double.
bool UnderscoresOK(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    // OR-ing with 0x20 lowercases an ASCII letter, so 0X, 0B and 0O are recognised too.
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // An underscore followed by any non-digit, as in "1_.", is rejected.
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Integers as programmers type them: decimal, 0x hex, 0o/0 octal, 0b binary.
std::string ParseInteger(const std::string& text, int64_t min, int64_t max, int64_t& out) {
  // The underscore scan runs only when an underscore is present.
  if (text.find('_') != std::string::npos && !UnderscoresOK(text)) return "parse error";
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // The size > 1 check keeps a lone "0" decimal. A leading 0 followed by a digit means octal, so
  // "017" gives 15. "0_7" becomes base 8 with digits "_7", giving 7.
  if (s.size() > 1 && s[0] == '0') {
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16, s.remove_prefix(2);
    else if (p == 'b') base = 2, s.remove_prefix(2);
    else if (p == 'o') base = 8, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  // A bare sign or prefix such as "-" or "0x" leaves no digits and fails.
  if (s.empty()) return "parse error";
  Uint128 v = 0;
  bool range = false;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') d = (c | 0x20) - 'a' + 10;
    else if (c == '_') continue;
    else return "parse error";
    if (d >= base) return "parse error";
    v = v * base + d;
    // The cap is 2^64 rather than 2^63 so that magnitude 2^63 survives for int64 min:
    // "-9223372036854775808" is accepted. range is sticky, so later wraparound of v cannot clear
    // it, and a bad character later in the text still wins over a range error.
    if (v > (static_cast<Uint128>(1) << 64)) range = true;
  }
  if (range) return "value out of range";
  const Int128 sv = neg ? -static_cast<Int128>(v) : static_cast<Int128>(v);
  // min and max are the target's limits. For an int flag, "3000000000" fails here.
  if (sv < min || sv > max) return "value out of range";
  out = static_cast<int64_t>(sv);
  // An empty string means success; every setter follows this convention.
  return "";
}

// Only these exact spellings are accepted, with no trimming. "yes", "tRue" and " true" all fail.
std::string ParseBoolText(const std::string& s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    out = true;
    return "";
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    out = false;
    return "";
  }
  return "parse error";
}

}  // namespace

// Registering a name again replaces the earlier flag.
void FlagSet::Add(const std::string& name, Flag flag) { flags_[name] = std::move(flag); }

// The default is stored immediately, so the target holds def even if Parse never sees the flag.
// String defaults are quoted in usage.
void FlagSet::String(const std::string& name, std::string* target, const std::string& def,
                     const std::string& usage) {
  *target = def;
  Add(name, {"string", usage, def, false, true, [target](const std::string& v) {
                *target = v;
                return std::string();
              }});
}

void FlagSet::Choice(const std::string& name, std::string* target, const std::string& def,
                     std::vector<std::string> choices, const std::string& usage) {
  *target = def;
  // Input is trimmed and lowercased before an exact match, so a choice with uppercase letters can
  // never match. On failure, {"text","json"} yields "expected text|json".
  Add(name, {"string", usage, def, false, true, [target, choices = std::move(choices)](const std::string& v) {
               const std::string word = base::ToLower(base::TrimSpace(v));
               for (const std::string& c : choices) {
                 if (c == word) {
                   *target = c;
                   return std::string();
                 }
               }
               std::string list;
               for (const std::string& c : choices) list += (list.empty() ? "" : "|") + c;
               return "expected " + list;
             }});
}

// Each occurrence appends, so repeating the flag accumulates values. The target is cleared at
// registration and no default is shown.
void FlagSet::StringList(const std::string& name, std::vector<std::string>* target, const std::string& usage) {
  target->clear();
  Add(name, {"value", usage, "", false, false, [target](const std::string& v) {
                target->push_back(v);
                return std::string();
              }});
}

void FlagSet::Int(const std::string& name, int* target, int def, const std::string& usage) {
  *target = def;
  // A zero default leaves the default text empty, so usage omits "(default 0)".
  Add(name, {"int", usage, def == 0 ? "" : std::to_string(def), false, false, [target](const std::string& v) {
                int64_t n = 0;
                std::string err = ParseInteger(v, std::numeric_limits<int>::min(),
                                               std::numeric_limits<int>::max(), n);
                // On error the target keeps its previous value.
                if (err.empty()) *target = static_cast<int>(n);
                return err;
              }});
}

void FlagSet::Int64(const std::string& name, int64_t* target, int64_t def, const std::string& usage) {
  *target = def;
  Add(name, {"int", usage, def == 0 ? "" : std::to_string(def), false, false, [target](const std::string& v) {
                int64_t n = 0;
                std::string err = ParseInteger(v, std::numeric_limits<int64_t>::min(),
                                               std::numeric_limits<int64_t>::max(), n);
                if (err.empty()) *target = n;
                return err;
              }});
}

void FlagSet::Bool(const std::string& name, bool* target, bool def, const std::string& usage) {
  *target = def;
  // Marking the flag as bool stops Parse from consuming the next argument. "-v false" sets v to
  // true and leaves "false" as a positional argument; only "-v=false" clears it. The default is
  // shown only when true.
  Add(name, {"", usage, def ? "true" : "", true, false, [target](const std::string& v) {
                bool b = false;
                std::string err = ParseBoolText(v, b);
                if (err.empty()) *target = b;
                return err;
              }});
}

void FlagSet::Duration(const std::string& name, base::Duration* target, base::Duration def,
                       const std::string& usage) {
  *target = def;
  Add(name, {"duration", usage, def == 0 ? "" : base::FormatDuration(def), false, false,
             [target](const std::string& v) {
               auto d = base::ParseDuration(v);
               if (!d) return std::string("parse error");
               *target = *d;
               return std::string();
             }});
}

// This separates a flag explicitly given its default value from one never given.
bool FlagSet::WasSet(const std::string& name) const { return set_.contains(name); }

void FlagSet::PrintUsage(std::ostream& out) const {
  out << "Usage of " << name_ << ":\n";
  if (!summary_.empty()) out << summary_ << "\n";
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    if (!flag.type.empty()) line += " " + flag.type;
    // "  -x" is 4 characters, so a one-letter flag with no type keeps its usage on the same line
    // after a tab. Anything longer, such as "  -n int", moves it to an indented next line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string usage = flag.usage;
    // Each embedded newline becomes "\n    \t" so continuation lines align. p += 6 skips the six
    // inserted characters.
    for (size_t p = 0; (p = usage.find('\n', p)) != std::string::npos; p += 6) usage.replace(p, 1, "\n    \t");
    line += usage;
    // Help texts that name their default themselves keep that one.
    if (!flag.def_text.empty() && usage.find("(default") == std::string::npos) {
      // String and choice defaults go through base::Quote; int, bool and duration defaults print
      // bare.
      line += " (default " + (flag.quote_default ? base::Quote(flag.def_text) : flag.def_text) + ")";
    }
    out << line << "\n";
  }
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::ostream& err) {
  auto fail = [&](const std::string& message) {
    err << message << "\n";
    PrintUsage(err);
    return Outcome::kError;
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // The first argument not starting with '-', or a lone "-", ends flag parsing and starts the
    // positional arguments.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    // Forms like "---x" and "-=v" are rejected.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    ++i;
    bool has_value = false;
    std::string value;
    // Everything after the first '=' is the value, so "-k=a=b" sets k to "a=b" and "-k=" sets an
    // empty value.
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // help and h are handled only when not registered, so a user-defined -h takes precedence.
      if (name == "help" || name == "h") {
        PrintUsage(err);
        return Outcome::kHelp;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& flag = it->second;
    if (flag.is_bool) {
      if (!has_value) value = "true";
      if (std::string e = flag.set(value); !e.empty()) {
        return fail("invalid boolean value " + base::Quote(value) + " for -" + name + ": " + e);
      }
    } else {
      if (!has_value) {
        // The next argument is taken as the value even if it starts with '-'.
        if (i >= args.size()) return fail("flag needs an argument: -" + name);
        value = args[i++];
      }
      if (std::string e = flag.set(value); !e.empty()) {
        return fail("invalid value " + base::Quote(value) + " for flag -" + name + ": " + e);
      }
    }
    // Only flags whose setter succeeded are recorded.
    set_[name] = true;
  }
  // The arguments left after the flags, or after "--", become the positional arguments.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

namespace {

void ExitOn(FlagSet::Outcome outcome) {
  switch (outcome) {
    case FlagSet::Outcome::kOk: return;
    case FlagSet::Outcome::kHelp: std::exit(0);
    case FlagSet::Outcome::kError: std::exit(2);
  }
}

}  // namespace

FlagSet::Outcome FlagSet::ParseNoArgs(const std::vector<std::string>& args, std::ostream& err) {
  return ParseMaxArgs(args, 0, err);
}

FlagSet::Outcome FlagSet::ParseMaxArgs(const std::vector<std::string>& args, size_t max, std::ostream& err) {
  const Outcome outcome = Parse(args, err);
  // rest_ is filled either way. The message names the first surplus argument: with max 1 and rest
  // {"a","b"} it reports "b".
  if (outcome != Outcome::kOk || rest_.size() <= max) return outcome;
  err << "unexpected argument: " << rest_[max] << "\n";
  PrintUsage(err);
  return Outcome::kError;
}

void FlagSet::ParseOrExit(const std::vector<std::string>& args) { ExitOn(Parse(args, std::cerr)); }

void FlagSet::ParseNoArgsOrExit(const std::vector<std::string>& args) { ExitOn(ParseNoArgs(args, std::cerr)); }

void FlagSet::ParseMaxArgsOrExit(const std::vector<std::string>& args, size_t max) {
  ExitOn(ParseMaxArgs(args, max, std::cerr));
}

}  // namespace meshkeep::cli
