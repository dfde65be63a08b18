// How the list and status commands print: tab-separated lines for scripts
// when standard output is not a terminal (the form the commands always had),
// an aligned table with a header for a person at a terminal, and one JSON
// document on request (--output json).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/flags.h"

namespace meshkeep::cli {

enum class OutputStyle {
  kTabs,   // one tab-separated line per row, no header
  kTable,  // a header, then columns padded to their widest cell
  kJson,   // one indented JSON document and a newline
};

// Registers --output (text|json) on fs, bound to *format.
void AddOutputFlag(FlagSet& fs, std::string* format);

// The style for the --output value: json, or text as kTable on a terminal
// and kTabs otherwise.
OutputStyle ChooseOutputStyle(std::string_view format, bool stdout_is_terminal);
bool StdoutIsTerminal();

// Columns of one list. Cells hold no tab or newline in the tab form (the
// daemon's ids, addresses and times cannot); the table form pads with blanks.
struct Table {
  std::vector<std::string> header{};
  std::vector<std::vector<std::string>> rows{};
};

// kTabs: the rows alone, each cell followed by a tab except the last.
// kTable: header and rows, columns two blanks apart, trailing blanks
// trimmed; an empty list prints the header alone.
std::string RenderTable(const Table& table, OutputStyle style);

}  // namespace meshkeep::cli
