// The fatal-error path: one report on standard error, then the process ends
// at once through fail-fast. Nothing is flushed, released or rolled back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

namespace corvanta {

// What went wrong below the message: an operating-system error or a
// decoder error, each with the text shown to the user.
struct ErrorDescription {
  enum class Category { system, decoder };
  Category category;
  std::uint32_t code;  // the operating-system error code; 0 for the decoder
  std::string text;    // the system's message text, or the decoder's
};

// The decoder's only error kind.
ErrorDescription invalid_data_error();

// The description of an operating-system error code, with the system's text.
// Implemented by the platform (FormatMessageW on Windows).
ErrorDescription system_error(std::uint32_t code);

// Where a fatal failure happened: a source unit of the launcher and a position
// in it. A file `foo_win32.cpp` is the platform half of the unit `foo`.
struct Place {
  const char* file;
  std::uint32_t line;
  std::uint32_t column;
  static Place here(std::source_location at = std::source_location::current()) {
    return {at.file_name(), at.line(), at.column()};
  }
};

// The one-line report: message, then ": " and the description when there is
// one, then " at unit (file:line:column)" when there is a place.
std::string format_fatal_report(std::string_view message, const ErrorDescription* error,
                                const Place* place);

// Writes the report and ends the process; never returns. The host build (unit
// tests, fuzzing, the packer) throws FatalReport instead, so a malformed
// archive there is an error the caller can handle.
[[noreturn]] void fatal_error(std::string_view message, const ErrorDescription* error,
                              const Place* place);

struct FatalReport {
  std::string text;
};

// The fatal path with the caller's place.
[[noreturn]] void fatal_here(std::string_view message, const ErrorDescription* error = nullptr,
                             std::source_location at = std::source_location::current());

// The generic message for a step that had to succeed; fatal_unexpected
// follows it with the error, a refused command-line word with the word.
inline constexpr std::string_view UNEXPECTED_ERROR_RESULT = "unexpected error result";

// The generic messages.
[[noreturn]] void fatal_unexpected(const ErrorDescription& error,
                                   std::source_location at = std::source_location::current());
[[noreturn]] void fatal_missing_value(std::source_location at = std::source_location::current());
[[noreturn]] void fatal_out_of_range(std::uint64_t offset, std::uint64_t length,
                                     std::source_location at = std::source_location::current());
// fatal_out_of_range's message, for a failure reported later at its own place.
std::string out_of_range_message(std::uint64_t offset, std::uint64_t length);
// Out of memory carries no place: an allocation can fail anywhere.
[[noreturn]] void fatal_out_of_memory(std::size_t requested_bytes);

}  // namespace corvanta
