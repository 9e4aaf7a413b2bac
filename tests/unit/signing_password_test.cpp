#include "signing_password.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "pack_error.hpp"
#include "pack_test_tree.hpp"

namespace corvanta::pack {
namespace {

using namespace std::string_literals;
using test::TempTree;

TEST(SigningPassword, IsTheFirstLineOfTheFileOrVariable) {
  const std::string longest(MAX_PASSWORD_BYTES, 'p');
  const struct {
    std::string content, password;
  } cases[] = {
      {"s3cr3t\n# rotated\n", "s3cr3t"},
      {"s3cr3t\r\n# rotated\r\n", "s3cr3t"},
      {"s3cr3t\r# rotated\r", "s3cr3t"},
      {"s3cr3t", "s3cr3t"},
      {"\ns3cr3t\n", ""},
      {"\r\n", ""},
      {" pass word\t \n", " pass word\t "},  // spaces and tabs are the password's own
      {"\xEF\xBB\xBFp\xC3\xA4ss\n", "\xEF\xBB\xBFp\xC3\xA4ss"},
      {longest, longest},
      {longest + "\n" + std::string(10000, 'x'), longest},
      {longest + "\r", longest},
      {"s3cr3t\n\0after"s, "s3cr3t"},  // a NUL past the first line is not read as the password
  };
  TempTree tree;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 40));
    SigningOptions options;
    options.password_file = tree.file("password", c.content);
    EXPECT_EQ(signing_password(options), c.password);
    if (c.content.find('\0') != std::string::npos) continue;  // no variable holds one
    SigningOptions from_variable;
    from_variable.password_env = "CORVANTA_TEST_SIGNING_PASSWORD";
    ::setenv("CORVANTA_TEST_SIGNING_PASSWORD", c.content.c_str(), 1);
    EXPECT_EQ(signing_password(from_variable), c.password);
  }
  ::unsetenv("CORVANTA_TEST_SIGNING_PASSWORD");
  EXPECT_EQ(signing_password(SigningOptions{}), "");
}

TEST(SigningPassword, RefusesAFirstLineNoSignerCanTake) {
  const struct {
    std::string content, why;
  } cases[] = {
      {std::string(MAX_PASSWORD_BYTES + 1, 'p'), "its first line, the password, is longer than the 4095 bytes"},
      {std::string(MAX_PASSWORD_BYTES + 1, 'p') + "\n", "is longer than the 4095 bytes"},
      {std::string(1 << 20, 'p'), "is longer than the 4095 bytes"},
      {"s3c\0r3t\n"s, "its first line, the password, holds a NUL byte"},
      {"\0\n"s, "holds a NUL byte"},
  };
  TempTree tree;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SigningOptions options;
    options.password_file = tree.file("password", c.content);
    try {
      signing_password(options);
      ADD_FAILURE() << "taken";
    } catch (const PackError& error) {
      const std::string said = error.what();
      EXPECT_EQ(said.find("--password-file " + options.password_file->string() + ": "), 0u) << said;
      EXPECT_NE(said.find(c.why), std::string::npos) << said;
      EXPECT_EQ(said.find("ppp"), std::string::npos) << said;
      EXPECT_EQ(said.find("r3t"), std::string::npos) << said;
    }
  }
}

TEST(SigningPassword, IsKeptOutOfWhatASignerSaid) {
  using Lines = std::vector<std::string>;
  const struct {
    std::string said, password;
    Lines shown;
  } cases[] = {
      {"got password line: s3cr3t\ndone\n", "s3cr3t", {"done"}},
      {"got: s3cr3t\r\nok\r\n", "s3cr3t", {"ok"}},
      // Across line ends: in two lines, with CR between its parts, byte by byte.
      {"before\ngot: s3c\nr3t and more\nafter", "s3cr3t", {"before", "after"}},
      {"got: s3c\rr3t\nafter", "s3cr3t", {"after"}},
      {"s\n3\nc\nr\n3\nt\nend", "s3cr3t", {"end"}},
      {"s3c\r\nr3t\r\n\r\nend", "s3cr3t", {"end"}},
      // Overlapping and repeated matches, and only the lines they touch.
      {"aaa\na\nb", "aa", {"b"}},
      {"xs3cr3ts3cr3tx\nclean\ns3cr3t", "s3cr3t", {"clean"}},
      // A part alone is no match; no password hides nothing but empty lines.
      {"s3c\nclean", "s3cr3t", {"s3c", "clean"}},
      {"a\n\n\r\nb\r", "", {"a", "b"}},
      {"", "s3cr3t", {}},
      {"tab\tin line s3cr3t", "s3cr3t", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    EXPECT_EQ(lines_without_password(c.said, c.password), c.shown);
  }
}

TEST(SigningPassword, ShownLinesJoinOnOneLine) {
  using Lines = std::vector<std::string>;
  const struct {
    Lines lines;
    std::string joined;
  } cases[] = {
      {{}, ""},
      {{"one"}, "one"},
      {{"one", "two", "three"}, "one; two; three"},
      {{"a; b", "c"}, "a; b; c"},          // a separator inside a line stays as it is
      {{"tab\there", "x"}, "tab\there; x"},  // control characters are the caller's to show
  };
  for (const auto& c : cases) EXPECT_EQ(joined_lines(c.lines), c.joined);
}

}  // namespace
}  // namespace corvanta::pack
