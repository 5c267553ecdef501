// Run by the build: writes the man page of target-tracker-replay, its template with the line
// "@OPTIONS@" replaced by a .TP paragraph for each option of the option table.
//
// usage: replay-man-page TEMPLATE OUTPUT
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tools/replay_option_table.h"

namespace {

// Text as roff prints it: a '-' of an option is a minus sign, not a hyphen.
std::string roffText(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '-' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The .TP line of an option: the name and literal values in bold, placeholders (VALUE
// names in capitals) in italics, the '|' between alternatives in roman.
std::string termLine(const ReplayOption& option) {
  std::vector<std::pair<char, std::string>> runs = {{'B', option.name}};
  if (option.valueName) {
    const std::string values = option.valueName;
    size_t start = 0;
    for (bool first = true; start <= values.size(); first = false) {
      const size_t bar = std::min(values.find('|', start), values.size());
      const std::string value = values.substr(start, bar - start);
      if (!first) runs.push_back({'R', "|"});
      const char font = !value.empty() && value[0] >= 'A' && value[0] <= 'Z' ? 'I' : 'B';
      runs.push_back({font, first ? " " + value : value});
      start = bar + 1;
    }
  }
  // Neighbours in one font are one run; two fonts in turn are what the .BI kind of macro
  // says, more need the font escapes.
  std::vector<std::pair<char, std::string>> merged;
  for (const auto& run : runs) {
    if (!merged.empty() && merged.back().first == run.first) {
      merged.back().second += run.second;
    } else {
      merged.push_back(run);
    }
  }
  const auto quoted = [](const std::string& text) {
    const std::string roff = roffText(text);
    return roff.find(' ') == std::string::npos ? roff : "\"" + roff + "\"";
  };
  if (merged.size() == 1)
    return std::string(".") + merged[0].first + " " + quoted(merged[0].second);
  bool twoFonts = true;
  for (size_t i = 2; i < merged.size(); ++i) twoFonts &= merged[i].first == merged[i - 2].first;
  if (twoFonts) {
    std::string line = std::string(".") + merged[0].first + merged[1].first;
    for (const auto& run : merged) line += " " + quoted(run.second);
    return line;
  }
  std::string line;
  for (const auto& run : merged) {
    line += run.first == 'R' ? roffText(run.second)
                             : std::string("\\f") + run.first + roffText(run.second) + "\\fR";
  }
  return line;
}

std::string optionList() {
  std::string text;
  for (const ReplayOption& option : replayOptionTable()) {
    text += ".TP\n" + termLine(option) + "\n" + option.manPage;
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: replay-man-page TEMPLATE OUTPUT\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  std::ostringstream page;
  int markers = 0;
  for (std::string line; std::getline(in, line);) {
    if (line == "@OPTIONS@") {
      page << optionList();
      ++markers;
    } else {
      page << line << "\n";
    }
  }
  if (!in.eof() || markers != 1) {
    std::fprintf(stderr, "replay-man-page: %s: %s\n", argv[1],
                 in.eof() ? "not one line @OPTIONS@" : "cannot be read");
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << page.str();
  out.close();
  if (!out) {
    std::fprintf(stderr, "replay-man-page: cannot write %s\n", argv[2]);
    std::remove(argv[2]);
    return 1;
  }
  return 0;
}
