// The launcher's fatal path, and the hooks that send every failed allocation
// and every std::terminate there.
#include <cstdlib>
#include <new>
#include <bits/functexcept.h>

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

// Failed allocations, in our code and inside the standard containers, end in
// the out-of-memory report with the size asked for.
void* operator new(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) corvanta::fatal_out_of_memory(size);
  return p;
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return ::operator new(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return ::operator new(size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

// The standard library's error paths (a length beyond max_size, a bad
// allocation) end in the fatal path too. Defining them here also keeps
// libstdc++'s exception machinery, and its size, out of the launcher.
namespace std {
[[noreturn]] static void library_error(const char* what) {
  corvanta::fatal_error(what ? what : "standard library error", nullptr, nullptr);
}
void __throw_bad_alloc() { corvanta::fatal_error("out of memory: bad allocation", nullptr, nullptr); }
void __throw_bad_array_new_length() { library_error("out of memory: bad array length"); }
void __throw_bad_cast() { library_error("bad cast"); }
void __throw_bad_typeid() { library_error("bad typeid"); }
void __throw_bad_exception() { library_error("bad exception"); }
void __throw_bad_function_call() { library_error("bad function call"); }
void __throw_logic_error(const char* what) { library_error(what); }
void __throw_domain_error(const char* what) { library_error(what); }
void __throw_invalid_argument(const char* what) { library_error(what); }
void __throw_length_error(const char* what) { library_error(what); }
void __throw_out_of_range(const char* what) { library_error(what); }
void __throw_out_of_range_fmt(const char* what, ...) { library_error(what); }
void __throw_runtime_error(const char* what) { library_error(what); }
void __throw_range_error(const char* what) { library_error(what); }
void __throw_overflow_error(const char* what) { library_error(what); }
void __throw_underflow_error(const char* what) { library_error(what); }
}  // namespace std

// Replaces libstdc++'s verbose handler, which would pull in the demangler
// and print to a console the launcher does not have.
namespace __gnu_cxx {
void __verbose_terminate_handler() {
  corvanta::fatal_error("terminate called: unexpected error", nullptr, nullptr);
}
}  // namespace __gnu_cxx
