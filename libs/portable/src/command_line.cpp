#include "command_line.hpp"

namespace corvanta {
namespace {

// Only space and tab separate words; other white space is part of a word.
bool is_blank(char16_t c) { return c == u' ' || c == u'\t'; }

std::size_t skip_blanks(std::u16string_view text, std::size_t i) {
  while (i < text.size() && is_blank(text[i])) ++i;
  return i;
}

}  // namespace

std::vector<std::u16string> split_command_line(std::u16string_view text) {
  std::vector<std::u16string> words;
  if (text.empty()) return words;

  // The program name: quotes only toggle, so a path's backslashes stay.
  std::u16string word;
  bool quoted = false;
  std::size_t i = 0;
  for (; i < text.size() && (quoted || !is_blank(text[i])); ++i) {
    if (text[i] == u'"') {
      quoted = !quoted;
    } else {
      word += text[i];
    }
  }
  words.push_back(std::move(word));
  word.clear();

  quoted = false;
  i = skip_blanks(text, i);
  while (i < text.size()) {
    const char16_t c = text[i];
    if (is_blank(c) && !quoted) {
      words.push_back(std::move(word));  // empty only after a pair of quotes
      word.clear();
      i = skip_blanks(text, i);
    } else if (c == u'\\') {
      std::size_t run = 1;
      while (i + run < text.size() && text[i + run] == u'\\') ++run;
      const bool before_quote = i + run < text.size() && text[i + run] == u'"';
      word.append(before_quote ? run / 2 : run, u'\\');
      i += run;
      if (before_quote && run % 2 == 1) {
        word += u'"';
        ++i;
      }
    } else if (c == u'"' && quoted) {
      if (i + 1 == text.size()) break;  // still quoted, so the word is kept
      if (text[i + 1] == u'"') {
        word += u'"';
        i += 2;
      } else {
        quoted = false;
        ++i;
      }
    } else if (c == u'"') {
      quoted = true;
      ++i;
    } else {
      word += c;
      ++i;
    }
  }
  if (!word.empty() || quoted) words.push_back(std::move(word));
  return words;
}

void append_quoted_argument(std::u16string& command_line, std::u16string_view argument) {
  const bool enclose = argument.empty() || argument.find_first_of(u" \t") != argument.npos;
  if (enclose) command_line += u'"';
  std::size_t backslashes = 0;  // the run just written
  for (const char16_t c : argument) {
    if (c == u'\\') {
      ++backslashes;
    } else {
      // Double the run and escape the quote: 2n+1 backslashes give n and a
      // literal quote, and no quote is ever left bare to pair with another.
      if (c == u'"') command_line.append(backslashes + 1, u'\\');
      backslashes = 0;
    }
    command_line += c;
  }
  if (enclose) {
    command_line.append(backslashes, u'\\');  // so the closing quote stays a quote
    command_line += u'"';
  }
}

std::u16string build_command_line(std::u16string_view program,
                                  const std::vector<std::u16string>& arguments) {
  std::u16string command_line;
  std::size_t size = program.size() + 2;
  for (const std::u16string& argument : arguments) size += argument.size() + 3;
  command_line.reserve(size);
  // The program word takes no escapes; a path cannot hold a quote.
  command_line += u'"';
  command_line += program;
  command_line += u'"';
  for (const std::u16string& argument : arguments) {
    command_line += u' ';
    append_quoted_argument(command_line, argument);
  }
  return command_line;
}

}  // namespace corvanta
