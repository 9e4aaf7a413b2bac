#include "console.hpp"

#include <cstdlib>
#include <cstring>

#include "fatal.hpp"
#include "win32.hpp"

namespace corvanta {
namespace {

enum class WriteResult { done, dropped, failed };

struct WriteOutcome {
  WriteResult result;
  DWORD error;
};

// A console takes UTF-16 characters. Converted in pieces on the stack, so
// the fatal path can still write when the heap is exhausted. `started` tells
// whether any character reached the console.
WriteOutcome write_console(HANDLE handle, std::string_view text, bool& started) {
  wchar_t wide_text[1024];
  started = false;
  while (!text.empty()) {
    // Cut at a character boundary: never before a continuation byte.
    std::size_t take = text.size() < 512 ? text.size() : 512;
    while (take < text.size() && take > 0 && (static_cast<unsigned char>(text[take]) & 0xC0) == 0x80)
      --take;
    int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(take), wide_text,
                                    static_cast<int>(sizeof wide_text / sizeof wide_text[0]));
    if (units <= 0) return {WriteResult::failed, GetLastError()};
    int offset = 0;
    while (offset < units) {
      DWORD written = 0;
      if (!WriteConsoleW(handle, wide_text + offset, static_cast<DWORD>(units - offset), &written,
                         nullptr))
        return {WriteResult::failed, GetLastError()};
      if (written == 0) return {WriteResult::failed, ERROR_WRITE_FAULT};
      started = true;
      offset += static_cast<int>(written);
    }
    text.remove_prefix(take);
  }
  return {WriteResult::done, 0};
}

// The most one WriteFile is asked for: a line up to this size (far more than
// any line of the launcher) is one call; a longer one takes several.
constexpr std::size_t MAX_WRITE = 0x40000000;

WriteOutcome write_bytes(HANDLE handle, std::string_view text) {
  while (!text.empty()) {
    DWORD written = 0;
    DWORD piece = text.size() > MAX_WRITE ? MAX_WRITE : static_cast<DWORD>(text.size());
    if (!WriteFile(handle, text.data(), piece, &written, nullptr))
      return {WriteResult::failed, GetLastError()};
    if (written == 0) return {WriteResult::failed, ERROR_WRITE_FAULT};
    text.remove_prefix(written);
  }
  return {WriteResult::done, 0};
}

// Per stream, the last handle that refused characters and took bytes: later
// lines go to it as bytes at once. Under Wine each refused console write is a
// round trip to the server, once per line of a long run.
HANDLE takes_only_bytes[2] = {nullptr, nullptr};

// The handle is looked up at each write: the standard handles can change.
// A character device may be a console: GetConsoleMode cannot tell, as it
// needs read access and a console opened for writing only (CONOUT$ with
// GENERIC_WRITE) refuses it. So it is written as one, and takes the bytes
// when it refuses characters (NUL, a serial port; under Wine also /dev/null).
// Called under the stream's lock.
WriteOutcome write_to(DWORD which, std::string_view text) {
  HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return {WriteResult::dropped, 0};
  HANDLE& bytes_only = takes_only_bytes[which == STD_ERROR_HANDLE ? 1 : 0];
  bool as_console = handle != bytes_only && GetFileType(handle) == FILE_TYPE_CHAR;
  bool started = false;
  WriteOutcome outcome = as_console ? write_console(handle, text, started) : write_bytes(handle, text);
  if (as_console && outcome.result == WriteResult::failed && !started) {
    outcome = write_bytes(handle, text);
    if (outcome.result == WriteResult::done) bytes_only = handle;
  }
  if (outcome.result == WriteResult::failed && outcome.error == ERROR_INVALID_HANDLE)
    return {WriteResult::dropped, 0};
  return outcome;
}

// One lock per stream, held for a whole line.
struct StreamLock {
  SRWLOCK lock = SRWLOCK_INIT;
};
StreamLock output_lock, error_lock;

class LineGuard {
 public:
  explicit LineGuard(StreamLock& stream) : stream_(stream) { AcquireSRWLockExclusive(&stream_.lock); }
  ~LineGuard() { ReleaseSRWLockExclusive(&stream_.lock); }

 private:
  StreamLock& stream_;
};

[[noreturn]] void fail_stream(const char* name, DWORD error) {
  ErrorDescription description = system_error(error);
  std::string message = "failed printing to ";
  message += name;
  fatal_error(message, &description, nullptr);
}

// Writes the text and its line feed as one write, so a reader of a pipe
// never sees a line in two pieces. Short lines are put together on the stack
// (the fatal path may write when the heap is exhausted), longer ones on the
// heap; only when that fails do the text and its line feed go separately.
WriteOutcome write_line(DWORD which, std::string_view text) {
  char stack_line[1024];
  char* line = stack_line;
  if (text.size() >= sizeof stack_line) {
    line = static_cast<char*>(std::malloc(text.size() + 1));
    if (!line) {
      WriteOutcome outcome = write_to(which, text);
      return outcome.result == WriteResult::done ? write_to(which, "\n") : outcome;
    }
  }
  std::memcpy(line, text.data(), text.size());
  line[text.size()] = '\n';
  WriteOutcome outcome = write_to(which, std::string_view(line, text.size() + 1));
  if (line != stack_line) std::free(line);
  return outcome;
}

}  // namespace

// Every line ends in a line feed, so the line buffer of standard output is
// emptied by each call: nothing is ever held back.
void print_line(std::string_view text) {
  WriteOutcome outcome;
  {
    LineGuard guard(output_lock);
    outcome = write_line(STD_OUTPUT_HANDLE, text);
  }
  if (outcome.result == WriteResult::failed) fail_stream("stdout", outcome.error);
}

void print_error_line(std::string_view text) {
  WriteOutcome outcome;
  {
    LineGuard guard(error_lock);
    outcome = write_line(STD_ERROR_HANDLE, text);
  }
  if (outcome.result == WriteResult::failed) fail_stream("stderr", outcome.error);
}

void print_error_line_unchecked(std::string_view text) {
  LineGuard guard(error_lock);
  write_line(STD_ERROR_HANDLE, text);
}

}  // namespace corvanta
