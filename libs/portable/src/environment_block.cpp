#include "environment_block.hpp"

namespace corvanta {

std::u16string with_variable(const char16_t* block, std::u16string_view name,
                             std::u16string_view value, const NameEquals& equals) {
  std::u16string result;
  bool placed = false;
  auto append_variable = [&] {
    result += name;
    result += u'=';
    result += value;
    result += u'\0';
    placed = true;
  };
  // A null block (the platform gave none) counts as an empty one.
  for (const char16_t* entry = block; entry != nullptr && *entry != u'\0';) {
    const std::u16string_view text(entry);
    entry += text.size() + 1;
    // A leading '=' belongs to the name: "=C:=C:\dir" names "=C:".
    const std::u16string_view entry_name = text.substr(0, text.find(u'=', 1));
    if (!equals(entry_name, name)) {
      result += text;
      result += u'\0';
    } else if (!placed) {
      append_variable();
    }
  }
  if (!placed) append_variable();
  result += u'\0';
  return result;
}

}  // namespace corvanta
