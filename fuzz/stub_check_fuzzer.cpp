// A LauncherImage built on any bytes as the stub, with a small archive: the
// stub check and the section writer refuse it with a PackError, or the
// launcher they write holds the archive. The written image is then read by
// archive_in_file, as verify reads it, which must give the archive back,
// and the loader's view of it (loader_view.hpp) must hold the same bytes.
#include <cstdint>
#include <string>
#include <vector>

#include "embedded_archive.hpp"
#include "launcher_image.hpp"
#include "loader_view.hpp"
#include "pack_error.hpp"

namespace {

using namespace corvanta::pack;

// An archive of one empty file, as the packer writes it: the tag, a record
// (path, the Brotli stream of nothing, its MD5), the tag, the launch path.
std::vector<std::uint8_t> small_archive() {
  const std::string path = ".\\corvanta.exe", md5 = "d41d8cd98f00b204e9800998ecf8427e";
  std::vector<std::uint8_t> out;
  auto text = [&](const std::string& s) { out.insert(out.end(), s.begin(), s.end()); };
  auto length = [&](std::size_t n) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  };
  text("corvanta");
  length(path.size());
  text(path);
  length(1);
  out.push_back(0x06);  // an empty Brotli stream: ISLAST, ISLASTEMPTY
  text(md5);
  text("corvanta");
  text(path);
  return out;
}

LauncherContent small_content() {
  LauncherContent content;
  // One 1x1 image: the resources are built from it, not checked again.
  IconImage image;
  image.width = image.height = 1;
  image.planes = 1;
  image.bit_count = 32;
  image.data.assign(48, 0);
  content.icon.push_back(image);
  content.strings.product_name = "corvanta";
  static const std::string manifest = "<assembly/>";
  content.manifest = {reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size()};
  content.install_folder = u"corvanta-fuzz";
  content.time_stamp = 0;
  return content;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<std::uint8_t> archive = small_archive();
  static const LauncherContent content = small_content();
  std::vector<std::uint8_t> launcher;
  try {
    const LauncherImage image(std::span<const std::uint8_t>(data, size), archive, content);
    for (std::span<const std::uint8_t> piece : image.pieces()) launcher.insert(launcher.end(), piece.begin(), piece.end());
    fuzz::check(launcher.size() == image.size(), "the pieces add up to another size than the image's");
  } catch (const PackError& error) {
    // A refusal of the input, never one that says the writer went wrong.
    fuzz::check(std::string(error.what()).find("moved while it was placed") == std::string::npos,
                "the resource section moved while it was placed");
    return 0;
  }
  std::span<const std::uint8_t> read;
  try {
    read = archive_in_file(launcher);
  } catch (const PackError& error) {
    std::fprintf(stderr, "archive_in_file: %s\n", error.what());
    fuzz::fail("a launcher written from an accepted stub is refused by archive_in_file");
  }
  fuzz::check(std::ranges::equal(read, archive), "archive_in_file reads another archive than the one written");
  fuzz::check_loader_agrees(launcher, read);
  return 0;
}
