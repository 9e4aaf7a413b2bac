// One self-overwriting progress line on standard error, shown only when
// standard error is a terminal: bytes compressed of the total, files done,
// and the name of the file last worked on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace corvanta::pack {

// The line for `done` of `total` bytes and `files_done` of `files` files,
// `name` last, in at most `width` columns: the name loses its start ("...")
// or goes entirely when the line would not fit. `name` is printable text.
std::string progress_line(std::string_view verb, std::uint64_t done, std::uint64_t total, std::size_t files_done,
                          std::size_t files, std::string_view name, std::size_t width);

// Columns `text` takes, counting each UTF-8 sequence of three or four bytes
// as two (wide characters are among them; a narrow one counted wide costs a
// little room, a wide one counted narrow would wrap the line).
std::size_t text_columns(std::string_view text);

class Progress {
 public:
  // Draws a line (an empty one: clears it).
  using Draw = std::function<void(const std::string& line)>;

  // On standard error when `enabled`, as wide as the terminal; else nothing.
  Progress(bool enabled, std::string verb, std::size_t files, std::uint64_t bytes);
  // Lines go to `draw`, at most one per `interval` (and the last always).
  Progress(std::string verb, std::size_t files, std::uint64_t bytes, Draw draw, std::chrono::milliseconds interval,
           std::function<std::size_t()> width);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // `bytes` more of `name` compressed; safe from any thread.
  void add(std::uint64_t bytes, std::string_view name);
  // `name` is done, its last `bytes` with it (a stream from the cache
  // counts whole at once).
  void file_done(std::uint64_t bytes, std::string_view name);

  std::uint64_t bytes_done() const;
  std::size_t files_done() const;

 private:
  void update(std::uint64_t bytes, bool file_finished, std::string_view name);

  bool enabled_;
  std::string verb_;
  std::size_t files_;
  std::uint64_t bytes_;
  Draw draw_;
  std::chrono::milliseconds interval_;
  std::function<std::size_t()> width_;
  mutable std::mutex mutex_;
  std::size_t files_done_ = 0;
  std::uint64_t bytes_done_ = 0;
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace corvanta::pack
