// Names for the cases of test tables, in test names and failure reports.
#pragma once

#include <cctype>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace test_support {

// Names each case of a table after its `name` field.
struct case_name {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& test_case) const {
    return test_case.param.name;
  }
};

// Names each case of a table of words after its index and the word, its
// characters other than letters and digits made "_": a word may repeat.
struct word_case_name {
  std::string operator()(const ::testing::TestParamInfo<std::string>& test_case) const {
    std::string name = std::to_string(test_case.index) + "_" + test_case.param;
    for (char& c : name)
      if (std::isalnum(static_cast<unsigned char>(c)) == 0) c = '_';
    return name;
  }
};

// A case shows as its `what` (or else its `name`) field in failure reports.
// The printer finds these through the case's own namespace, so a test file
// takes them in there with `using test_support::PrintTo;`.
template <typename Case>
concept Described = requires(const Case& c) {
  c.what;
};

template <typename Case>
concept Named = requires(const Case& c) {
  c.name;
};

template <Described Case>
void PrintTo(const Case& test_case, std::ostream* os) {
  *os << test_case.what;
}

template <Named Case>
requires(!Described<Case>) void PrintTo(const Case& test_case, std::ostream* os) {
  *os << test_case.name;
}

// A case made of command-line words shows as those words.
template <typename Case>
concept Worded = requires(const Case& c) {
  c.words.begin();
};

template <Worded Case>
requires(!Described<Case> && !Named<Case>) void PrintTo(const Case& test_case, std::ostream* os) {
  const char* separator = "";
  for (const auto& word : test_case.words) {
    *os << separator << word;
    separator = " ";
  }
}

}  // namespace test_support
