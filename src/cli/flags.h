// Command-line flags the way every meshkeep command takes them.
//
// One or two leading dashes; the value after "=" or as the next argument;
// boolean flags stand alone (or take "=true"/"=false"); "--" ends the flags
// and parsing stops at the first argument that is not a flag. A failed parse
// prints the reason and a "Usage of NAME:" summary of every flag to standard
// error; -h and -help print the summary alone.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "base/duration.h"

namespace meshkeep::cli {

class FlagSet {
 public:
  enum class Outcome { kOk, kHelp, kError };

  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Each call binds a flag to a variable, which receives the default at once.
  void String(const std::string& name, std::string* target, const std::string& def, const std::string& usage);
  void Int(const std::string& name, int* target, int def, const std::string& usage);
  void Int64(const std::string& name, int64_t* target, int64_t def, const std::string& usage);
  void Bool(const std::string& name, bool* target, bool def, const std::string& usage);
  void Duration(const std::string& name, base::Duration* target, base::Duration def,
                const std::string& usage);
  // A text flag taking one of `choices` (compared after trimming and
  // lower-casing; the target gets the choice); any other value is a parse
  // failure.
  void Choice(const std::string& name, std::string* target, const std::string& def,
              std::vector<std::string> choices, const std::string& usage);
  // A flag that may be given more than once; each value is appended.
  void StringList(const std::string& name, std::vector<std::string>* target, const std::string& usage);

  // Parses args, writing messages to err.
  Outcome Parse(const std::vector<std::string>& args, std::ostream& err);
  // Parse with standard error; ends the process with status 2 on a parse
  // failure and 0 on a help request, as every command does.
  void ParseOrExit(const std::vector<std::string>& args);
  // For commands that take no positional arguments: a word left after the
  // flags is an error ("unexpected argument: WORD" and the summary), since
  // ignoring it would silently drop every flag that follows it.
  Outcome ParseNoArgs(const std::vector<std::string>& args, std::ostream& err);
  void ParseNoArgsOrExit(const std::vector<std::string>& args);
  // The same for commands that take up to `max` positional arguments: a
  // further word is refused the same way (the operator who typed two ids
  // meant both, and only one would be acted on).
  Outcome ParseMaxArgs(const std::vector<std::string>& args, size_t max, std::ostream& err);
  void ParseMaxArgsOrExit(const std::vector<std::string>& args, size_t max);

  // The arguments left after the flags.
  const std::vector<std::string>& args() const { return rest_; }
  // Whether the flag appeared on the command line.
  bool WasSet(const std::string& name) const;

  void PrintUsage(std::ostream& out) const;
  // Lines printed under the "Usage of NAME:" header, before the flags (for a
  // command without flags, what it does instead).
  void SetSummary(std::string summary) { summary_ = std::move(summary); }

 private:
  struct Flag {
    std::string type;  // "string", "int", "duration", or "" for booleans
    std::string usage;
    std::string def_text;  // as shown in the summary; empty for zero values
    bool is_bool = false;
    bool quote_default = false;
    // Sets the value from text; returns an error text, empty on success.
    std::function<std::string(const std::string&)> set;
  };
  void Add(const std::string& name, Flag flag);

  std::string name_;
  std::string summary_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
  std::map<std::string, bool> set_;
};

}  // namespace meshkeep::cli
