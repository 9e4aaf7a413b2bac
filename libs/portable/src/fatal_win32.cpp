// The launcher's fatal path: the report, then fail-fast. The hooks that send
// failed allocations and the standard library's errors here are in
// runtime_hooks_win32.cpp.
#include "console.hpp"
#include "fatal.hpp"
#include "text.hpp"
#include "win32.hpp"

namespace corvanta {
namespace {

// FAST_FAIL_FATAL_APP_EXIT. mingw-w64 v10 lacks __fastfail, so the interrupt
// is raised directly; the process ends with STATUS_STACK_BUFFER_OVERRUN
// (0xC0000409) and no handler, atexit function or buffer flush runs.
[[noreturn]] void fail_fast() {
  __asm__ volatile("int $0x29" : : "c"(7) : "memory");
  for (;;) TerminateProcess(GetCurrentProcess(), 0xC0000409);
}

bool in_fatal_path = false;

}  // namespace

void fatal_error(std::string_view message, const ErrorDescription* error, const Place* place) {
  // A failure while reporting (stderr broken, heap exhausted) ends at once.
  if (in_fatal_path) fail_fast();
  in_fatal_path = true;
  if (!error && !place) {
    print_error_line_unchecked(message);  // no allocation: this is the out-of-memory path
  } else {
    print_error_line_unchecked(format_fatal_report(message, error, place));
  }
  fail_fast();
}

ErrorDescription system_error(std::uint32_t code) {
  wchar_t text[512];
  DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, code, 0, text, sizeof text / sizeof text[0], nullptr);
  while (length > 0 && (text[length - 1] == L'\r' || text[length - 1] == L'\n' ||
                        text[length - 1] == L' '))
    --length;
  return {ErrorDescription::Category::system, code, utf16_to_utf8_lossy(from_wide(text, length))};
}

}  // namespace corvanta
