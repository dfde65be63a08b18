/*
 * Picks an output style from the --output value and whether stdout is a terminal, then renders a
 * Table in that style. RenderTable writes plain tab lines for any style but kTable. For kTable it
 * first measures every column across the header and rows, then pads each line to those widths.
 */
#include "cli/output.h"

#include <unistd.h>

#include <algorithm>

namespace meshkeep::cli {
namespace {

// Display width of a cell: host and client names may be UTF-8, which a
// byte count would pad short.
size_t Width(std::string_view s) {
  size_t n = 0;
  // Counts each byte that is not a UTF-8 continuation byte (10xxxxxx), which counts code points:
  // é, stored in two bytes, counts as 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

void AddOutputFlag(FlagSet& fs, std::string* format) {
  fs.Choice("output", format, "text", {"text", "json"}, "Output format: text|json");
}

OutputStyle ChooseOutputStyle(std::string_view format, bool stdout_is_terminal) {
  // Any value other than json gives a text style; the flag's choice list is what keeps other
  // values out.
  if (format == "json") return OutputStyle::kJson;
  return stdout_is_terminal ? OutputStyle::kTable : OutputStyle::kTabs;
}

bool StdoutIsTerminal() {
  // isatty returns 1 only for a terminal, so any failure counts as not a terminal.
  return ::isatty(STDOUT_FILENO) == 1;
}

std::string RenderTable(const Table& table, OutputStyle style) {
  std::string out;
  // kJson also takes this branch; the callers write their JSON documents themselves and do not
  // call RenderTable for them.
  if (style != OutputStyle::kTable) {
    for (const auto& row : table.rows) {
      for (size_t i = 0; i < row.size(); ++i) {
        if (i > 0) out += '\t';
        out += row[i];
      }
      out += '\n';
    }
    return out;
  }
  std::vector<size_t> widths(table.header.size(), 0);
  auto measure = [&](const std::vector<std::string>& row) {
    // A row longer than the header grows the width list, so its extra cells still line up.
    if (row.size() > widths.size()) widths.resize(row.size(), 0);
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], Width(row[i]));
  };
  measure(table.header);
  for (const auto& row : table.rows) measure(row);
  auto line = [&](const std::vector<std::string>& row) {
    std::string l;
    for (size_t i = 0; i < row.size(); ++i) {
      if (i > 0) l += "  ";
      l += row[i];
      // The last cell is not padded. Example: with widths 2 and 5, the row {a, bc} becomes "a
      // bc".
      if (i + 1 < row.size()) l.append(widths[i] - Width(row[i]), ' ');
    }
    while (!l.empty() && l.back() == ' ') l.pop_back();
    out += l;
    out += '\n';
  };
  line(table.header);
  for (const auto& row : table.rows) line(row);
  return out;
}

}  // namespace meshkeep::cli
