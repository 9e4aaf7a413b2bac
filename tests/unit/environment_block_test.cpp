#include "environment_block.hpp"

#include <gtest/gtest.h>

#include <string>

#include "text.hpp"

namespace corvanta {
namespace {

using namespace std::string_literals;

bool equals_ignoring_case(std::u16string_view a, std::u16string_view b) {
  auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

TEST(WithVariable, SetsTheVariableOnce) {
  const struct {
    std::u16string block;
    std::u16string expected;
  } cases[] = {
      // Absent: appended at the end.
      {u"A=1\0B=2\0\0"s, u"A=1\0B=2\0CORVANTA_APPNAME=x.exe\0\0"s},
      // Present in other letter case: replaced where it stood.
      {u"A=1\0corvanta_AppName=old\0B=2\0\0"s, u"A=1\0CORVANTA_APPNAME=x.exe\0B=2\0\0"s},
      // Duplicates: the first is replaced, the others dropped.
      {u"Corvanta_Appname=a\0X=1\0CORVANTA_APPNAME=b\0corvanta_appname=\0\0"s,
       u"CORVANTA_APPNAME=x.exe\0X=1\0\0"s},
      // Per-drive entries keep their leading '=' as part of the name, and
      // names that only start or end like the variable are other names.
      {u"=C:=C:\\dir\0=CORVANTA_APPNAME=y\0CORVANTA_APPNAME2=z\0CORVANTA=w\0\0"s,
       u"=C:=C:\\dir\0=CORVANTA_APPNAME=y\0CORVANTA_APPNAME2=z\0CORVANTA=w\0CORVANTA_APPNAME=x.exe\0\0"s},
      // A value may hold '='; only the first one after the name counts.
      {u"CORVANTA_APPNAME==a=b\0\0"s, u"CORVANTA_APPNAME=x.exe\0\0"s},
      // Empty blocks, with or without the second NUL.
      {u"\0\0"s, u"CORVANTA_APPNAME=x.exe\0\0"s},
      {u"\0"s, u"CORVANTA_APPNAME=x.exe\0\0"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(with_variable(c.block.c_str(), u"CORVANTA_APPNAME", u"x.exe", equals_ignoring_case),
              c.expected)
        << utf16_to_utf8_lossy(c.block);
  }
  // The name of a per-drive entry runs to the second '='.
  EXPECT_EQ(with_variable(u"=C:=C:\\old\0A=1\0\0"s.c_str(), u"=C:", u"C:\\new", equals_ignoring_case),
            u"=C:=C:\\new\0A=1\0\0"s);
}

}  // namespace
}  // namespace corvanta
