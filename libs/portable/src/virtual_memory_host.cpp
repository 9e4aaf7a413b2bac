// The host's virtual memory: mmap without access, then mprotect to commit.
#include <sys/mman.h>

#include "fatal.hpp"
#include "virtual_memory.hpp"

namespace corvanta {
namespace {
constexpr int RESERVED = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
}

std::uint8_t* reserve_address_space(std::size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_NONE, RESERVED, -1, 0);
  if (p == MAP_FAILED) fatal_out_of_memory(bytes);
  return static_cast<std::uint8_t*>(p);
}

void commit_pages(std::uint8_t* at, std::size_t bytes) {
  if (mprotect(at, bytes, PROT_READ | PROT_WRITE) != 0) fatal_out_of_memory(bytes);
}

// As the launcher does under Wine: mlock populates the range, munlock leaves
// it ordinary memory.
bool make_resident(std::uint8_t* at, std::size_t bytes) {
  if (mlock(at, bytes) != 0) return false;
  munlock(at, bytes);
  return true;
}

// A fresh inaccessible mapping over the range drops its pages at once.
void decommit_pages(std::uint8_t* at, std::size_t bytes) {
  mmap(at, bytes, PROT_NONE, RESERVED | MAP_FIXED, -1, 0);
}

void release_address_space(std::uint8_t* base, std::size_t reserved_bytes) {
  munmap(base, reserved_bytes);
}

}  // namespace corvanta
