/*
 * Formats a one-line progress report and redraws it in place while threads report their bytes.
 * Both add and file_done go through update, which adds to the totals under a mutex and then draws
 * if enough time has passed or the file count is complete. progress_line builds the text from
 * those totals and the current width, measuring the name in terminal columns rather than bytes.
 */
#include "progress.hpp"

#include <cstdio>

#include "platform.hpp"

namespace corvanta::pack {

namespace {

constexpr std::string_view PREFIX = "corvanta-pack: ";
constexpr std::string_view ELLIPSIS = "...";

// UTF-8 continuation bytes have the form 10xxxxxx; any other byte begins a character.
bool starts_sequence(unsigned char c) { return (c & 0xC0) != 0x80; }

std::size_t columns_of_sequence(unsigned char lead) { return lead >= 0xE0 ? 2 : 1; }

// "12.3 of 45.6 MB", both in the unit that suits the total.
std::string amounts(std::uint64_t done, std::uint64_t total) {
  // The total picks the unit for both numbers, so they compare directly: 500,000 of 2,000,000,000
  // reads "0.0 of 2.0 GB".
  const char* unit = "kB";
  double scale = 1e3;
  if (total >= 1'000'000'000) {
    unit = "GB";
    scale = 1e9;
  } else if (total >= 1'000'000) {
    unit = "MB";
    scale = 1e6;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.1f of %.1f %s", static_cast<double>(done) / scale,
                static_cast<double>(total) / scale, unit);
  return text;
}

// The end of `text` that fits in `columns`, cut only between characters.
std::string_view tail_within(std::string_view text, std::size_t columns) {
  std::size_t used = 0;
  std::size_t start = text.size();
  // Walks back from the end, and `start` moves only onto lead bytes, so a character is kept whole
  // or dropped. For "ab" followed by a three-byte character, 3 columns keep "b" and that
  // character, 2 keep the character alone, and 1 gives an empty result.
  for (std::size_t i = text.size(); i-- > 0;) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!starts_sequence(c)) continue;
    std::size_t width = columns_of_sequence(c);
    if (used + width > columns) break;
    used += width;
    start = i;
  }
  return text.substr(start);
}

std::size_t terminal_width() { return platform::terminal_columns(); }

}  // namespace

std::size_t text_columns(std::string_view text) {
  std::size_t columns = 0;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (starts_sequence(c)) columns += columns_of_sequence(c);
  }
  return columns;
}

std::string progress_line(std::string_view verb, std::uint64_t done, std::uint64_t total, std::size_t files_done,
                          std::size_t files, std::string_view name, std::size_t width) {
  if (done > total) done = total;
  // An empty total counts as complete, which also avoids dividing by zero. The division rounds
  // down, so 999 of 1000 shows 99% and 100% appears only when all bytes are in.
  const unsigned percent = total ? static_cast<unsigned>(done * 100 / total) : 100;
  std::string line(PREFIX);
  line += verb;
  line += ' ';
  line += std::to_string(percent) + "%, " + amounts(done, total) + ", " + std::to_string(files_done) + "/" +
          std::to_string(files) + " files";
  // The last column is left empty: a line that fills it wraps on some terminals.
  const std::size_t room = width > 0 ? width - 1 : 0;
  if (line.size() > room) {
    line.resize(room);  // plain ASCII so far
    return line;
  }
  const std::size_t left = room - line.size();
  // The minimum is 13 columns: two spaces, the three dots and 8 for the name. With 19 left, a name
  // over 17 columns is cut to its last 14.
  if (name.empty() || left < 2 + ELLIPSIS.size() + 8) return line;  // too little for a useful name
  line += "  ";
  if (text_columns(name) <= left - 2) {
    line += name;
  } else {
    line += ELLIPSIS;
    line += tail_within(name, left - 2 - ELLIPSIS.size());
  }
  return line;
}

Progress::Progress(bool enabled, std::string verb, std::size_t files, std::uint64_t bytes)
    : enabled_(enabled), verb_(std::move(verb)), files_(files), bytes_(bytes), interval_(250), width_(terminal_width) {
  draw_ = [](const std::string& line) {
    // Returns to the first column and erases to the line's end, so a shorter line leaves no
    // remains of a longer one.
    std::fputs("\r\033[K", stderr);
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  };
}

Progress::Progress(std::string verb, std::size_t files, std::uint64_t bytes, Draw draw,
                   std::chrono::milliseconds interval, std::function<std::size_t()> width)
    : enabled_(true),
      verb_(std::move(verb)),
      files_(files),
      bytes_(bytes),
      draw_(std::move(draw)),
      interval_(interval),
      width_(std::move(width)) {}

Progress::~Progress() {
  // Reads `shown_` without the mutex, so threads that report progress must have finished by now.
  if (enabled_ && shown_) draw_("");  // leave a clean line behind
}

void Progress::add(std::uint64_t bytes, std::string_view name) { update(bytes, false, name); }

void Progress::file_done(std::uint64_t bytes, std::string_view name) { update(bytes, true, name); }

void Progress::update(std::uint64_t bytes, bool file_finished, std::string_view name) {
  if (!enabled_) return;
  // Held through the draw, so lines cannot interleave; `draw_` must not call back into this
  // object, as the mutex is not recursive.
  std::lock_guard lock(mutex_);
  bytes_done_ += bytes;
  if (file_finished) ++files_done_;
  const auto now = std::chrono::steady_clock::now();
  const bool last = files_done_ == files_;
  // The totals are already updated, so a skipped draw loses nothing. With an interval of 250 ms,
  // updates at 0, 100 and 260 ms draw at 0 and 260, the latter including the bytes of the one at
  // 100.
  if (shown_ && !last && now - last_ < interval_) return;
  last_ = now;
  shown_ = true;
  draw_(progress_line(verb_, bytes_done_, bytes_, files_done_, files_, name, width_()));
}

// Stays 0 when progress is disabled, because update returns before counting.
std::uint64_t Progress::bytes_done() const {
  std::lock_guard lock(mutex_);
  return bytes_done_;
}

std::size_t Progress::files_done() const {
  std::lock_guard lock(mutex_);
  return files_done_;
}

}  // namespace corvanta::pack
