// Windows command lines: splitting one into words, and writing words so that
// the standard splitting gives them back unchanged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvanta {

// Splits a command line by the standard Windows rules (the first word without
// escapes, then the 2n/2n+1 backslash rule, "" inside quotes as one literal
// quote). An empty text gives no words: the caller supplies the program path.
std::vector<std::u16string> split_command_line(std::u16string_view command_line);

// Appends one argument written for the standard splitting: never emits "",
// quotes an argument that is empty or holds a space or tab.
void append_quoted_argument(std::u16string& command_line, std::u16string_view argument);

// The whole command line of a child: the program in double quotes, then each
// argument after one space.
std::u16string build_command_line(std::u16string_view program,
                                  const std::vector<std::u16string>& arguments);

}  // namespace corvanta
