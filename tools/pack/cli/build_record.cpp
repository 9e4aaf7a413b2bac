#include "build_record.hpp"

#include <cstdio>

#include "bin_reader.hpp"
#include "embedded_archive.hpp"
#include "input_file.hpp"
#include "json_output.hpp"
#include "launcher_info.hpp"
#include "sha256.hpp"
#include "version_block.hpp"

namespace corvanta::pack {

BuildRecord read_build_record(const std::filesystem::path& path, const std::string& shown, bool launcher,
                              const std::optional<PackSummary>& pack, double seconds) {
  const std::vector<std::uint8_t> bytes = read_file(path);
  BuildRecord record;
  record.output = shown;
  record.size = bytes.size();
  record.sha256 = sha256_hex(bytes);
  record.pack = pack;
  record.launcher = launcher;
  record.seconds = seconds;
  ByteView archive(bytes);
  if (launcher) {
    const LauncherInfo info = read_launcher_info(bytes);
    archive = info.archive;
    record.install_folder = info.install_folder;
    if (info.version) record.version = dotted(info.version->file_version);
    record.is_signed = info.signature.present;
    record.time_stamped = !info.signature.time_stamp.empty();
  }
  record.archive_bytes = archive.size();
  if (pack) {
    record.records = pack->files;
  } else {
    try {
      record.records = BinReader(archive).read_index().entries.size();
    } catch (...) {
      // An archive embedded unchecked may not index; the record says so.
    }
  }
  return record;
}

void write_summary_line(std::ostream& err, const BuildRecord& record) {
  err << "corvanta-pack: " << record.output << ": ";
  if (record.pack) {
    const PackSummary& pack = *record.pack;
    err << pack.files << " files, " << pack.content_bytes << " bytes packed into " << pack.archive_bytes << " bytes";
    if (pack.cache_used) err << " (" << pack.from_cache << " streams from the cache)";
    if (pack.files_left_out + pack.folders_left_out > 0)
      err << ", " << pack.files_left_out << " files and " << pack.folders_left_out << " folders left out";
    if (record.launcher) err << "; ";
  }
  if (record.launcher) {
    err << "launcher of " << record.size << " bytes";
    if (record.is_signed) err << (record.time_stamped ? ", signed and time-stamped" : ", signed");
  }
  err << '\n';
}

void write_summary_json(std::ostream& out, const BuildRecord& record) {
  JsonWriter json(out);
  json.begin_object().path("output", record.output);
  json.key("size").number(record.size).key("sha256").text(record.sha256);
  json.key("archive_bytes").number(record.archive_bytes);
  json.key("records");
  if (record.records) json.number(*record.records);
  else json.null();
  const PackSummary* pack = record.pack ? &*record.pack : nullptr;
  json.key("files_left_out").number(pack ? pack->files_left_out : 0);
  json.key("folders_left_out").number(pack ? pack->folders_left_out : 0);
  json.key("install_folder").text_or_null(record.launcher ? std::optional<std::string_view>(record.install_folder)
                                                          : std::nullopt);
  json.key("version").text_or_null(record.launcher && !record.version.empty()
                                       ? std::optional<std::string_view>(record.version)
                                       : std::nullopt);
  json.key("signed").boolean(record.is_signed).key("time_stamped").boolean(record.time_stamped);
  json.key("cache_hits");
  if (pack && pack->cache_used) json.number(pack->from_cache);
  else json.null();
  json.key("cache_misses");
  if (pack && pack->cache_used) json.number(pack->cache_misses);
  else json.null();
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", record.seconds);
  json.key("seconds").raw_number(seconds);
  json.end_object();
}

}  // namespace corvanta::pack
