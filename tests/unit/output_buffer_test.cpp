// The decoded-content buffer's growth: at every size, and above all just past
// each reservation it outgrows, the memory it holds stays within the content
// plus a small margin, by its own count and by the kernel's.
#include "output_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

#include <sys/mman.h>

namespace corvanta {
namespace {

constexpr std::size_t KIB = std::size_t{1} << 10;
constexpr std::size_t MIB = std::size_t{1} << 20;
constexpr std::size_t GIB = std::size_t{1} << 30;
// What the decoder asks for on each call.
constexpr std::size_t DECODER_REQUEST = 64 * KIB;

// The most the buffer may hold for n bytes of content.
double bound(std::size_t n) { return 1.05 * static_cast<double>(n) + 8.0 * MIB; }

// Differs between any two positions less than 4 GiB apart by a multiple of
// 256, so a lost, doubled or shifted piece shows.
std::uint8_t pattern(std::size_t at) {
  return static_cast<std::uint8_t>(at ^ (at >> 8) ^ (at >> 16) ^ (at >> 24));
}

// Fills the buffer up to `size` bytes the way the decoder does: ask for
// room, fill all of it that the content still needs, mark it as content.
// Returns how many reservations the buffer made on the way.
int fill_to(OutputBuffer& buffer, std::size_t size) {
  int reservations = 0;
  while (buffer.size() < size) {
    std::size_t reserved = buffer.reserved_bytes();
    std::span<std::uint8_t> room = buffer.free_space(DECODER_REQUEST);
    if (buffer.reserved_bytes() != reserved) ++reservations;
    EXPECT_GE(room.size(), DECODER_REQUEST);
    std::size_t count = std::min(room.size(), size - buffer.size());
    std::size_t at = buffer.size();
    for (std::size_t i = 0; i < count; ++i) room[i] = pattern(at + i);
    buffer.commit(count);
  }
  return reservations;
}

std::optional<std::size_t> first_wrong_byte(const OutputBuffer& buffer) {
  const std::uint8_t* p = buffer.data();
  for (std::size_t i = 0; i < buffer.size(); ++i)
    if (p[i] != pattern(i)) return i;
  return std::nullopt;
}

// The kernel's account of this process's resident memory, in bytes.
std::size_t status_field(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string key;
  std::size_t kib = 0;
  while (status >> key) {
    if (key == name + ":") {
      status >> kib;
      return kib * KIB;
    }
    status.ignore(256, '\n');
  }
  ADD_FAILURE() << name << " missing from /proc/self/status";
  return 0;
}

// Starts the peak resident size afresh from the present one.
bool reset_resident_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

struct GrowthCase {
  const char* name;
  std::size_t size;
  // Reservations made on the way: each one past the first is a move. The
  // decoder asks for room ahead, so the move can come before the last byte.
  int reservations;
};

TEST(OutputBuffer, HoldsTheContentAndASmallMarginAtEverySize) {
  const GrowthCase cases[] = {
      {"empty", 0, 0},
      {"one byte", 1, 1},
      {"one decoder request", DECODER_REQUEST, 1},
      {"a megabyte and a byte", MIB + 1, 1},
      {"one request under the first reservation's end", 256 * MIB - DECODER_REQUEST, 1},
      {"the first reservation's size", 256 * MIB, 1},
      {"a byte past the first reservation", 256 * MIB + 1, 2},
      {"a byte past the second reservation", GIB + 1, 3},
  };
  ASSERT_TRUE(reset_resident_peak()) << "cannot reset the peak in /proc/self/clear_refs";
  for (const GrowthCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(reset_resident_peak());
    std::size_t resident_before = status_field("VmRSS");
    {
      OutputBuffer buffer;
      EXPECT_EQ(fill_to(buffer, c.size), c.reservations);
      ASSERT_EQ(buffer.size(), c.size);
      std::optional<std::size_t> wrong = first_wrong_byte(buffer);
      EXPECT_FALSE(wrong) << "byte " << *wrong << " changed";
      EXPECT_GE(buffer.backed_bytes(), c.size);
      EXPECT_GE(buffer.peak_backed_bytes(), buffer.backed_bytes());
      EXPECT_LE(static_cast<double>(buffer.peak_backed_bytes()), bound(c.size))
          << "peak backed " << buffer.peak_backed_bytes() << " for " << c.size << " bytes";
    }
    std::size_t resident_peak = status_field("VmHWM") - resident_before;
    EXPECT_LE(static_cast<double>(resident_peak), bound(c.size))
        << "peak resident growth " << resident_peak << " for " << c.size << " bytes";
  }
}

// One buffer for entry after entry: emptied, it keeps its pages, so a
// smaller content needs no new ones and a larger one only the difference.
TEST(OutputBuffer, ClearedKeepsItsPagesForTheNextContent) {
  OutputBuffer buffer;
  fill_to(buffer, 3 * MIB + 5);
  const std::uint8_t* base = buffer.data();
  const std::size_t backed = buffer.backed_bytes();
  buffer.clear();
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_EQ(buffer.backed_bytes(), backed);
  fill_to(buffer, 2 * MIB);
  EXPECT_EQ(buffer.data(), base);
  EXPECT_EQ(buffer.backed_bytes(), backed);
  EXPECT_FALSE(first_wrong_byte(buffer));
  buffer.clear();
  fill_to(buffer, 5 * MIB);
  EXPECT_EQ(buffer.data(), base);
  EXPECT_LE(static_cast<double>(buffer.peak_backed_bytes()), bound(5 * MIB));
  EXPECT_FALSE(first_wrong_byte(buffer));
}

// Whether mlock backs fresh pages here: a low memory-lock limit refuses it,
// and AddressSanitizer intercepts it as a call that does nothing.
bool locking_populates() {
  void* probe = mmap(nullptr, MIB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (probe == MAP_FAILED) return false;
  const std::size_t before = status_field("RssAnon");
  const bool populated = mlock(probe, MIB) == 0 && status_field("RssAnon") - before >= MIB / 2;
  munlock(probe, MIB);
  munmap(probe, MIB);
  return populated;
}

// The room handed out is resident before a byte is written (the kernel
// backs it in a few calls instead of a fault per page), and little beyond
// the content ever is. Counted in anonymous memory, which is what the buffer
// holds: the first call of a function maps in its code too (in 64 KiB steps).
TEST(OutputBuffer, ItsRoomIsResidentBeforeItIsWrittenAndLittleMore) {
  if (!locking_populates()) GTEST_SKIP() << "memory locking is refused or does nothing here";
  OutputBuffer buffer;
  const std::size_t before = status_field("RssAnon");
  std::span<std::uint8_t> room = buffer.free_space(DECODER_REQUEST);
  EXPECT_GE(status_field("RssAnon") - before, room.size());
  EXPECT_LE(room.size(), 256 * KIB);
  const std::size_t content = 3 * MIB + 5;
  fill_to(buffer, content);
  EXPECT_LE(status_field("RssAnon") - before, content + 256 * KIB + 64 * KIB);
  EXPECT_FALSE(first_wrong_byte(buffer));
}

}  // namespace
}  // namespace corvanta
