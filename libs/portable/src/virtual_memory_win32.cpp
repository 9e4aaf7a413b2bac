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

void decommit_pages(std::uint8_t* at, std::size_t bytes) { VirtualFree(at, bytes, MEM_DECOMMIT); }

void release_address_space(std::uint8_t* base, std::size_t) { VirtualFree(base, 0, MEM_RELEASE); }

}  // namespace corvanta
