/*
 * Turns a failure into a one-line report and hands it to the platform's fatal_error, which ends
 * the process or throws. The wrappers with a place all pass through fatal_here, which packs the
 * source location into a Place; fatal_error then calls format_fatal_report when it needs the full
 * text. Running out of memory takes its own route, with a stack buffer and no place.
 */
#include "fatal.hpp"

#include <charconv>

namespace corvanta {
namespace {

// The largest 64-bit value has 20 digits, so the buffer always suffices and the conversion result
// needs no check.
void append_number(std::string& out, std::uint64_t value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

std::string_view base_name(std::string_view path) {
  auto slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// `bin_reader_win32.cpp` belongs to the unit `bin_reader`.
std::string_view unit_name(std::string_view file) {
  auto dot = file.rfind('.');
  std::string_view unit = file.substr(0, dot);
  constexpr std::string_view platform_suffix = "_win32";
  // The strict comparison keeps a file named just `_win32.cpp` from ending up with an empty unit
  // name.
  if (unit.size() > platform_suffix.size() && unit.ends_with(platform_suffix))
    unit.remove_suffix(platform_suffix.size());
  return unit;
}

}  // namespace

ErrorDescription invalid_data_error() {
  return {ErrorDescription::Category::decoder, 0, "Invalid Data"};
}

std::string format_fatal_report(std::string_view message, const ErrorDescription* error,
                                const Place* place) {
  std::string report(message);
  if (error) {
    report += ": ";
    if (error->category == ErrorDescription::Category::system) {
      report += "system error ";
      append_number(report, error->code);
    } else {
      report += "decoder error";
    }
    if (!error->text.empty()) {
      report += ": ";
      report += error->text;
    }
  }
  if (place) {
    std::string_view file = base_name(place->file);
    report += " at ";
    report += unit_name(file);
    report += " (";
    report += file;
    report += ':';
    append_number(report, place->line);
    report += ':';
    append_number(report, place->column);
    report += ')';
  }
  return report;
}

// Wrappers must pass their own `at` on: left to its default, it would name the wrapper's line here
// instead of the caller's.
void fatal_here(std::string_view message, const ErrorDescription* error, std::source_location at) {
  Place place = Place::here(at);
  fatal_error(message, error, &place);
}

void fatal_unexpected(const ErrorDescription& error, std::source_location at) {
  fatal_here(UNEXPECTED_ERROR_RESULT, &error, at);
}

void fatal_missing_value(std::source_location at) { fatal_here("missing value", nullptr, at); }

std::string out_of_range_message(std::uint64_t offset, std::uint64_t length) {
  std::string message = "out of range: offset ";
  append_number(message, offset);
  message += " is past the end of data of length ";
  append_number(message, length);
  return message;
}

void fatal_out_of_range(std::uint64_t offset, std::uint64_t length, std::source_location at) {
  fatal_here(out_of_range_message(offset, length), nullptr, at);
}

void fatal_out_of_memory(std::size_t requested_bytes) {
  // Built without allocating: the heap is what failed.
  char message[96] = "out of memory: failed to allocate ";
  std::size_t used = std::char_traits<char>::length(message);
  // The 8 bytes held back leave room for the suffix, whose 7 bytes include its NUL; the length
  // below leaves that NUL out.
  auto end = std::to_chars(message + used, message + sizeof message - 8, requested_bytes).ptr;
  const char suffix[] = " bytes";
  for (char c : suffix) *end++ = c;
  fatal_error(std::string_view(message, end - message - 1), nullptr, nullptr);
}

}  // namespace corvanta
