// The console writer: every line of the launcher goes through these. Text is
// UTF-8; a console gets it as UTF-16 characters, a file or pipe as the bytes,
// each line (its line feed included) in one write. An absent or invalid
// handle drops the text; any other write failure is fatal, naming the stream.
#pragma once

#include <string_view>

namespace corvanta {

// The text and one line feed to standard output (line-buffered).
void print_line(std::string_view text);

// The text and one line feed to standard error (unbuffered).
void print_error_line(std::string_view text);

// For the fatal path: like print_error_line, but a failure is ignored (the
// process is ending anyway).
void print_error_line_unchecked(std::string_view text);

}  // namespace corvanta
