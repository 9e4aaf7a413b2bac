// The packer's one error type: a refusal or failure, worded for the user as
// "<what>: <why>" (the program prefixes its own name).
#pragma once

#include <stdexcept>
#include <string>

namespace corvanta::pack {

struct PackError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace corvanta::pack
