// The UTF-8 decoder and the UTF-16 conversions against the reference
// decoder: the same text for every input, ill-formed or not.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "reference.hpp"
#include "text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvanta;
  const std::u32string code_points = fuzz::reference_decode(data, size);
  const std::string expected = fuzz::reference_utf8(code_points);

  const std::string decoded = decode_utf8_lossy(std::span(data, size));
  fuzz::check(decoded == expected, "decode_utf8_lossy differs from the reference decoder");
  fuzz::check(fuzz::is_valid_utf8(decoded), "decode_utf8_lossy gave ill-formed UTF-8");

  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  // The strict decoder takes exactly the input the lossy one copies unchanged.
  const std::optional<std::u32string> strict_points = decode_utf8_strict(raw);
  fuzz::check(strict_points.has_value() == (expected == raw), "decode_utf8_strict refused the wrong inputs");
  fuzz::check(!strict_points || *strict_points == code_points,
              "decode_utf8_strict differs from the reference");
  fuzz::check(utf8_to_utf16(raw) == fuzz::reference_utf16(code_points),
              "utf8_to_utf16 differs from the reference decoder");
  // Decoded text is well formed, so it survives UTF-16 and back unchanged.
  const std::optional<std::string> back = utf16_to_utf8(utf8_to_utf16(decoded));
  fuzz::check(back && *back == decoded, "UTF-8 -> UTF-16 -> UTF-8 changed well-formed text");

  // The same bytes read as UTF-16: strict conversion refuses exactly the
  // texts with an unpaired surrogate; the lossy one shows each as U+FFFD.
  const std::u16string units = fuzz::units_from_bytes(data, size);
  std::u32string unit_points = fuzz::reference_code_points(units);
  bool has_lone_surrogate = false;
  for (char32_t& c : unit_points) {
    if (c >= 0xD800 && c <= 0xDFFF) {
      has_lone_surrogate = true;
      c = 0xFFFD;
    }
  }
  const std::string lossy = fuzz::reference_utf8(unit_points);
  const std::optional<std::string> strict = utf16_to_utf8(units);
  fuzz::check(strict.has_value() == !has_lone_surrogate, "utf16_to_utf8 refused the wrong texts");
  fuzz::check(!strict || *strict == lossy, "utf16_to_utf8 differs from the reference");
  fuzz::check(utf16_to_utf8_lossy(units) == lossy, "utf16_to_utf8_lossy differs from the reference");
  return 0;
}
