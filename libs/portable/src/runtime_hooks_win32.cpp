// The launcher's replacements for parts of the C++ runtime: the global
// operator new and delete, libstdc++'s throw helpers and its verbose
// terminate handler, so that every failed allocation, standard-library error
// and std::terminate ends in the fatal path.
#include <cstdlib>
#include <new>
#include <bits/functexcept.h>

#include "fatal.hpp"

// Failed allocations, in our code and inside the standard containers, end in
// the out-of-memory report with the size asked for.
void* operator new(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) corvanta::fatal_out_of_memory(size);
  return p;
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return ::operator new(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return ::operator new(size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

// The standard library's error paths (a length beyond max_size, a bad
// allocation) end in the fatal path too. Defining them here also keeps
// libstdc++'s exception machinery, and its size, out of the launcher.
namespace std {
[[noreturn]] static void library_error(const char* what) {
  corvanta::fatal_error(what ? what : "standard library error", nullptr, nullptr);
}
void __throw_bad_alloc() { corvanta::fatal_error("out of memory: bad allocation", nullptr, nullptr); }
void __throw_bad_array_new_length() { library_error("out of memory: bad array length"); }
void __throw_bad_cast() { library_error("bad cast"); }
void __throw_bad_typeid() { library_error("bad typeid"); }
void __throw_bad_exception() { library_error("bad exception"); }
void __throw_bad_function_call() { library_error("bad function call"); }
void __throw_logic_error(const char* what) { library_error(what); }
void __throw_domain_error(const char* what) { library_error(what); }
void __throw_invalid_argument(const char* what) { library_error(what); }
void __throw_length_error(const char* what) { library_error(what); }
void __throw_out_of_range(const char* what) { library_error(what); }
void __throw_out_of_range_fmt(const char* what, ...) { library_error(what); }
void __throw_runtime_error(const char* what) { library_error(what); }
void __throw_range_error(const char* what) { library_error(what); }
void __throw_overflow_error(const char* what) { library_error(what); }
void __throw_underflow_error(const char* what) { library_error(what); }
}  // namespace std

// Replaces libstdc++'s verbose handler, which would pull in the demangler
// and print to a console the launcher does not have.
namespace __gnu_cxx {
void __verbose_terminate_handler() {
  corvanta::fatal_error("terminate called: unexpected error", nullptr, nullptr);
}
}  // namespace __gnu_cxx
