// What a user relies on in a program's usage text, checked without a copy of
// the text: the options it names, the options of the manual's synopsis, and
// that it names the program as it was started.
#pragma once

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace test_support {

// Every option a text names: each "--long-name" and each letter of "-abc",
// where the word starts a line or follows a blank, "[", "|" or "(" (so that
// "re-open" or "1=stdout" name none).
inline std::set<std::string> options_named(std::string_view text) {
  std::set<std::string> options;
  auto letter = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
  std::size_t at = 0;
  while (at < text.size()) {
    const bool starts_word =
        at == 0 || std::string_view(" \t\n[|(").find(text[at - 1]) != std::string_view::npos;
    if (text[at] != '-' || !starts_word) {
      ++at;
      continue;
    }
    std::size_t end = at + 1;
    if (text.substr(at, 2) == "--") {
      end = at + 2;
      while (end < text.size() && (letter(text[end]) || text[end] == '-' ||
                                   std::isdigit(static_cast<unsigned char>(text[end])) != 0))
        ++end;
      if (end > at + 2 && letter(text[at + 2])) options.emplace(text.substr(at, end - at));
    } else {
      for (; end < text.size() && letter(text[end]); ++end)
        options.insert(std::string{'-', text[end]});
    }
    at = end;
  }
  return options;
}

// The SYNOPSIS section of a manual page as a reader sees its words: macro
// names, font changes, quotes and escapes taken away.
inline std::string manual_synopsis(const std::string& page) {
  std::ifstream in(page);
  if (!in) ADD_FAILURE() << "cannot read the manual page " << page;
  std::string synopsis;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(".SH")) {
      if (inside) break;
      inside = line.find("SYNOPSIS") != std::string::npos;
      continue;
    }
    if (!inside) continue;
    if (line.starts_with(".")) {
      const std::size_t space = line.find(' ');
      line = space == std::string::npos ? "" : line.substr(space + 1);
    }
    std::string words;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '"') {
        words += ' ';
      } else if (line[i] == '\\' && i + 1 < line.size()) {
        const char escaped = line[++i];
        if (escaped == 'f')
          ++i;  // a font change: \fB, \fI, \fR
        else if (escaped == '-' || escaped == ' ')
          words += escaped;
        // \& and the like stand for nothing a reader sees
      } else {
        words += line[i];
      }
    }
    synopsis += words + "\n";
  }
  return synopsis;
}

// The first word of a manual page's synopsis: the program's name.
inline std::string manual_program_name(const std::string& page) {
  std::istringstream words(manual_synopsis(page));
  std::string name;
  words >> name;
  return name;
}

// What is wrong with the synopsis at the head of a usage text for the
// program started as `name`: its first line is "usage: NAME ...", each
// further form "       NAME ...", and a line that continues a form stands
// under the form's first option.  The synopsis ends at the first line that
// is empty or not indented.
inline std::vector<std::string> synopsis_faults(const std::string& text, const std::string& name) {
  const std::string first = "usage: " + name + " ";
  const std::string further = std::string(7, ' ') + name + " ";
  const std::size_t option_column = first.size();
  std::vector<std::string> faults;
  const std::vector<std::string> lines = split_lines(text);
  if (lines.empty() || !lines[0].starts_with(first))
    return {"the first line does not start with \"" + first +
            "\": " + (lines.empty() ? "" : lines[0])};
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const std::size_t indent = line.find_first_not_of(' ');
    if (line.empty() || indent == 0) break;
    if (indent == 7 ? !line.starts_with(further) : indent != option_column)
      faults.push_back("line " + std::to_string(i + 1) + " neither names " + name +
                       " nor stands under the first option (column " +
                       std::to_string(option_column) + "): " + line);
  }
  return faults;
}

// Each option of the manual page's synopsis is named by text; the synopsis
// names at least `at_least` of them, so that a page read wrong cannot pass.
inline void expect_synopsis_options_in(const std::string& page, const std::string& text,
                                       std::size_t at_least) {
  const std::set<std::string> documented = options_named(manual_synopsis(page));
  EXPECT_GE(documented.size(), at_least) << "options read from " << page;
  const std::set<std::string> named = options_named(text);
  for (const std::string& option : documented)
    EXPECT_EQ(named.count(option), 1u)
        << option << " is in the synopsis of " << page << " but not in the usage text:\n"
        << text;
}

// --version: "NAME (systools) X.Y.Z" alone on standard output, status 0.
inline void expect_version_names(const std::string& program, const std::string& name) {
  const run_result result = run_program({program, "--version"});
  EXPECT_EQ(result.status, 0);
  EXPECT_THAT(result.out,
              ::testing::MatchesRegex(name + " \\(systools\\) [0-9]+\\.[0-9]+\\.[0-9]+\n"));
  EXPECT_EQ(result.err, "");
}

}  // namespace test_support
