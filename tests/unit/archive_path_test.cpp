/*
 * Checks stays_inside against a table of archive paths, pairing a path with whether it still names
 * something inside the install folder.
 */
#include <gtest/gtest.h>

#include "archive_path.hpp"

namespace corvanta {
namespace {

TEST(ArchivePath, StaysInsideTheInstallFolder) {
  struct Case {
    const char* path;
    bool inside;
  };
  const Case cases[] = {
      {".\\corvanta.exe", true},
      {".\\data\\fonts\\a.ttf", true},
      {".\\a..b\\...x", true},  // dots inside a name are harmless
      {"plain.txt", true},
      {".\\..\\evil.dll", false},
      {".\\data\\..\\..\\evil.dll", false},
      {"./../evil.dll", false},
      {".\\.. \\evil.dll", false},  // Windows trims the trailing space
      {".\\...\\x", false},
      {"..", false},
      {"\\Windows\\evil.dll", false},
      {"/etc/evil", false},
      {"\\\\server\\share\\evil", false},
      {"C:\\evil.dll", false},
      {".\\c:evil.dll", false},
      {".\\corvanta.exe:stream", false},
      {"", false},
  };
  // EXPECT rather than ASSERT lets the later rows run after a mismatch, and the streamed path
  // tells which row failed.
  for (const Case& c : cases) EXPECT_EQ(stays_inside(c.path), c.inside) << c.path;
}

}  // namespace
}  // namespace corvanta
