// The launcher stub (corvanta-stub.exe) is the launcher library linked alone:
// its entry point, wWinMain, is in main.cpp, and it carries neither an archive
// nor resources. `corvanta-pack launcher` appends both to a copy of it, and
// takes as the stub only a program with the mark below.
#include <array>
#include <string_view>

#include "archive_bytes.hpp"

// The section attribute takes a literal; the packer knows the name from the header.
#define CORVANTA_STUB_MARK_SECTION ".cvstub"
static_assert(std::string_view(CORVANTA_STUB_MARK_SECTION) == corvanta::STUB_MARK_SECTION_NAME);

// Nothing refers to it: the link keeps it through -u corvanta_stub_mark
// (libs/portable/CMakeLists.txt), which --gc-sections honours.
extern "C" __attribute__((section(CORVANTA_STUB_MARK_SECTION)))
const std::array<char, sizeof corvanta::STUB_MARK> corvanta_stub_mark = std::to_array(corvanta::STUB_MARK);
