// The install lock's object name: literal cases whose digests Python's
// hashlib gave for the same UTF-16LE bytes, and the bounds of the namespace.
#include "install_lock.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvanta {
namespace {

TEST(InstallLockName, IsTheSessionPrefixAndTheMd5OfTheUtf16LeCodeUnits) {
  struct Case {
    const char* what;
    std::u16string folded_path;
    std::u16string name;
  };
  const Case cases[] = {
      {"a profile's install folder", uR"(\\?\C:\USERS\ROOT\APPDATA\LOCAL\CORVANTA)",
       u"Local\\corvanta-install-36a676c044436e5955f09fa454ddd3d7"},
      {"a network share", uR"(\\?\UNC\SERVER\SHARE\CORVANTA)",
       u"Local\\corvanta-install-ca13298221a7f905c7153ca9e3fff7fc"},
      // Both bytes of a unit count, a lone surrogate too.
      {"beyond ASCII, with a lone surrogate", std::u16string(uR"(\\?\C:\X)") + u'\u00C9' + char16_t(0xD800) + u'Y',
       u"Local\\corvanta-install-044342f2735159fcf45aec2ba4872e3b"},
      {"empty", u"", u"Local\\corvanta-install-d41d8cd98f00b204e9800998ecf8427e"},
      {"the longest path Windows has", uR"(\\?\C:\)" + std::u16string(32760, u'A'),
       u"Local\\corvanta-install-84be8371edb9636cfd51f250ef9fa5b2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::u16string name = install_lock_name(c.folded_path);
    EXPECT_EQ(name, c.name);
    // One backslash only, after "Local": the object namespace takes any
    // further one for a folder of its own.
    EXPECT_EQ(name.find(u'\\'), 5u);
    EXPECT_EQ(name.find(u'\\', 6), std::u16string::npos);
  }
}

TEST(InstallLockName, TellsFoldersApartThatDifferInOneUnit) {
  const std::u16string base = uR"(\\?\C:\USERS\U\APPDATA\LOCAL\CORVANTA)";
  for (std::u16string other : {base + u"2", base.substr(0, base.size() - 1), std::u16string(uR"(\\?\D:)") +
                                                                                 base.substr(6)}) {
    EXPECT_NE(install_lock_name(other), install_lock_name(base));
  }
}

}  // namespace
}  // namespace corvanta
