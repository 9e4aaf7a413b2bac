// One self-overwriting progress line on standard error, shown only when
// standard error is a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace corvanta::pack {

class Progress {
 public:
  Progress(bool enabled, std::string verb, std::size_t items, std::uint64_t bytes)
      : enabled_(enabled), verb_(std::move(verb)), items_(items), bytes_(bytes) {}
  ~Progress() {
    if (enabled_ && shown_) std::fputs("\r\033[K", stderr);  // leave a clean line behind
  }

  // One item of `bytes` bytes is done; safe from any thread.
  void advance(std::uint64_t bytes) {
    if (!enabled_) return;
    std::lock_guard lock(mutex_);
    ++items_done_;
    bytes_done_ += bytes;
    auto now = std::chrono::steady_clock::now();
    // At most ten updates a second, and always the last one.
    if (items_done_ != items_ && shown_ && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    shown_ = true;
    unsigned percent = bytes_ ? static_cast<unsigned>(bytes_done_ * 100 / bytes_) : 100;
    std::fprintf(stderr, "\r\033[Kcorvanta-pack: %s %zu/%zu files (%u%%)", verb_.c_str(), items_done_, items_,
                 percent);
    std::fflush(stderr);
  }

 private:
  bool enabled_;
  std::string verb_;
  std::size_t items_;
  std::uint64_t bytes_;
  std::mutex mutex_;
  std::size_t items_done_ = 0;
  std::uint64_t bytes_done_ = 0;
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace corvanta::pack
