// Windows' virtual memory: committed pages count against the commit limit at
// once and enter the working set only when first touched.
#include "fatal.hpp"
#include "virtual_memory.hpp"
#include "win32.hpp"

namespace corvanta {

std::uint8_t* reserve_address_space(std::size_t bytes) {
  void* p = VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_NOACCESS);
  if (!p) fatal_out_of_memory(bytes);
  return static_cast<std::uint8_t*>(p);
}

void commit_pages(std::uint8_t* at, std::size_t bytes) {
  if (!VirtualAlloc(at, bytes, MEM_COMMIT, PAGE_READWRITE)) fatal_out_of_memory(bytes);
}

// Locking a range backs it in one call, and unlocking it at once leaves
// ordinary memory. Under Wine (mlock) that costs about a third less than a
// fault for each page the first time it is written. On Windows the
// working-set quota may refuse even a piece of 1 MiB (not tried here).
bool make_resident(std::uint8_t* at, std::size_t bytes) {
  if (!VirtualLock(at, bytes)) return false;
  VirtualUnlock(at, bytes);
  return true;
}

void decommit_pages(std::uint8_t* at, std::size_t bytes) { VirtualFree(at, bytes, MEM_DECOMMIT); }

void release_address_space(std::uint8_t* base, std::size_t) { VirtualFree(base, 0, MEM_RELEASE); }

}  // namespace corvanta
