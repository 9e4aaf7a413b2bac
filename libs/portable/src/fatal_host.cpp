// The host build's fatal path: the report becomes an exception that the
// caller (a unit test, the fuzzer, the packer) can catch.
#include "fatal.hpp"

#include <cstring>

namespace corvanta {

void fatal_error(std::string_view message, const ErrorDescription* error, const Place* place) {
  throw FatalReport{format_fatal_report(message, error, place)};
}

ErrorDescription system_error(std::uint32_t code) {
  return {ErrorDescription::Category::system, code, std::strerror(static_cast<int>(code))};
}

}  // namespace corvanta
