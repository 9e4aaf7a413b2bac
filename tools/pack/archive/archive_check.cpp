#include "archive_check.hpp"

#include <algorithm>
#include <map>
#include <new>
#include <stdexcept>
#include <numeric>

#include "archive_rules.hpp"
#include "escape.hpp"
#include "windows_names.hpp"
#include "pack_error.hpp"
#include "parallel.hpp"
#include "stream_decoder.hpp"
#include "text.hpp"

namespace corvanta::pack {

StreamCheck check_stream(ByteView data) {
  // The launcher's decoder, into an MD5 instead of the content.
  Md5Sink sink;
  StreamDecode decode = decode_stream(data, sink);
  if (decode.out_of_memory()) throw std::bad_alloc();
  StreamCheck check;
  check.size = decode.decoded;
  switch (decode.status) {
    case StreamStatus::complete:
      check.digest = sink.digest();
      break;
    case StreamStatus::invalid:
      check.status = StreamCheck::Status::invalid;
      check.decoder_error = decode.decoder_error;
      break;
    case StreamStatus::truncated:
      check.status = StreamCheck::Status::truncated;
      break;
    case StreamStatus::trailing_bytes:
      check.status = StreamCheck::Status::trailing_bytes;
      break;
    case StreamStatus::no_memory:
      throw std::bad_alloc();
    case StreamStatus::stopped:
      throw std::logic_error("an MD5 sink takes every byte");
  }
  return check;
}

Result<ArchiveCheck, ReadFailure> check_archive(ByteView archive, unsigned jobs) {
  ReadResult<ArchiveIndex> index = BinReader(archive).try_read_index();
  if (!index) return index.failure();
  ArchiveCheck check{std::move(index).value(), {}};
  const std::vector<FileEntry>& entries = check.index.entries;
  check.streams.resize(entries.size());
  // Largest streams first, so the last thread to finish is not the one that
  // drew the biggest file at the end.
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return entries[a].data.size() > entries[b].data.size();
  });
  run_parallel(order, jobs, [&](std::size_t i, const std::atomic<bool>&) {
    check.streams[i] = check_stream(entries[i].data);
  });
  return check;
}

ArchiveCheck check_named_archive(ByteView archive, const std::string& name, unsigned jobs) {
  Result<ArchiveCheck, ReadFailure> check = check_archive(archive, jobs);
  if (!check) throw PackError(name + ": " + check.failure().report());
  return std::move(check).value();
}

namespace {

bool is_lower_hex(ByteView text) {
  return text.size() == MD5_TEXT_LENGTH && std::all_of(text.begin(), text.end(), [](std::uint8_t c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string shown(ByteView text) { return decode_utf8_lossy(text); }

std::string stream_fault(const StreamCheck& stream) {
  switch (stream.status) {
    case StreamCheck::Status::invalid:
      return "compressed stream is not valid Brotli (" + stream.decoder_error + ")";
    case StreamCheck::Status::truncated:
      return "compressed stream is cut short";
    case StreamCheck::Status::trailing_bytes:
      return "bytes follow the end of the compressed stream";
    case StreamCheck::Status::ok:
      break;
  }
  return {};
}

// The files and folders the records' paths claim, for the rules over the whole index:
// two records for one file (also in another spelling, or another letter
// case), a file where another record has a folder, and a name that may be
// another's 8.3 short name in the same folder.
class ClaimedPaths {
 public:
  explicit ClaimedPaths(const std::vector<FileEntry>& entries) : entries_(entries) {}

  // The clash of record `record` (whose path passed the archive rules) with
  // an earlier one, or nothing; the record's claim on its path and its folders stands either way.
  std::optional<std::string> add(std::size_t record) {
    std::vector<std::string_view> names = path_names(entries_[record].path);
    std::string exact = joined(names);
    if (auto it = exact_.find(exact); it != exact_.end())
      return entries_[it->second].path == entries_[record].path
                 ? "path occurs twice"
                 : "names the same file as " + shown_record(it->second);
    exact_.emplace(exact, record);

    std::optional<std::string> clash;
    std::u32string key;
    for (std::size_t level = 0; level < names.size(); ++level) {
      std::u32string folder = key;
      if (level != 0) key += U'\\';
      key += folded_key(names[level]);
      bool is_file = level + 1 == names.size();
      auto [it, fresh] = claims_.try_emplace(key, Claim{record, is_file});
      if (!fresh) {
        const Claim& earlier = it->second;
        if (!clash && is_file && earlier.is_file)
          clash = "differs only in letter case from " + shown_record(earlier.record) +
                  ", and Windows holds the two as one name";
        else if (!clash && is_file)
          clash = "is a file where " + shown_record(earlier.record) + " has a folder of the same name";
        else if (!clash && earlier.is_file)
          clash = "puts a folder where " + shown_record(earlier.record) + " has a file of the same name";
        continue;
      }
      if (!clash) clash = short_name_clash(folder, names[level], record);
    }
    return clash;
  }

  // True when `path` names the file of one of the records, in any letter
  // case (Windows finds it either way).
  bool names_a_record(std::string_view path) const {
    std::vector<std::string_view> names = path_names(path);
    std::u32string key;
    for (std::size_t level = 0; level < names.size(); ++level) {
      if (level != 0) key += U'\\';
      key += folded_key(names[level]);
    }
    auto it = claims_.find(key);
    return !names.empty() && it != claims_.end() && it->second.is_file;
  }

 private:
  struct Claim {
    std::size_t record;  // the first record that has this file or folder
    bool is_file;
  };
  // A folder's names, and the record of each, in the order added.
  struct Folder {
    ShortNameIndex names;
    std::vector<std::size_t> records;
  };

  static std::string joined(const std::vector<std::string_view>& names) {
    std::string text;
    for (std::string_view name : names) (text += '\\') += name;
    return text;
  }

  std::string shown_record(std::size_t record) const {
    return "record " + std::to_string(record + 1) + " (" + shown_path(entries_[record].path) + ")";
  }

  // A new name in `folder` against the names already there, both ways: it
  // may be the short name of one, or one may be its short name.
  std::optional<std::string> short_name_clash(const std::u32string& folder, std::string_view name,
                                              std::size_t record) {
    std::optional<std::string> clash;
    Folder& here = folders_[folder];
    if (std::optional<std::size_t> other = here.names.first_long_name_for(name))
      clash = "its name " + quoted_path(name) + " may be the 8.3 short name Windows gives to " +
              quoted_path(here.names.name(*other)) + " of " + shown_record(here.records[*other]) +
              ", and the two would overwrite each other";
    else if (std::optional<std::size_t> alias = here.names.first_short_name_for(name))
      clash = "Windows may give its name " + quoted_path(name) + " the 8.3 short name " +
              quoted_path(here.names.name(*alias)) + " of " + shown_record(here.records[*alias]) +
              ", and the two would overwrite each other";
    here.names.add(name);
    here.records.push_back(record);
    return clash;
  }

  const std::vector<FileEntry>& entries_;
  std::map<std::string, std::size_t> exact_;
  std::map<std::u32string, Claim> claims_;
  std::map<std::u32string, Folder> folders_;
};

}  // namespace

std::string shown_path(std::string_view path) {
  std::string escaped = escape_quoted(path);
  std::string plain = "\"";
  for (char c : path) {
    if (c == '\\' || c == '"' || c == '\'') plain += '\\';
    plain += c;
  }
  plain += '"';
  return escaped == plain ? std::string(path) : escaped;
}

std::string quoted_path(std::string_view path) {
  std::string shown = shown_path(path);
  return shown.size() == path.size() ? '"' + shown + '"' : shown;
}

std::optional<std::string> first_fault(const ArchiveCheck& check) {
  const std::vector<FileEntry>& entries = check.index.entries;
  ClaimedPaths claims(entries);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const FileEntry& entry = entries[i];
    const StreamCheck& stream = check.streams[i];
    std::string where = "record " + std::to_string(i + 1) + " (" + shown_path(entry.path) + ")";
    if (std::optional<PathProblem> problem = archive_path_problem(entry.path))
      return where + ": " + describe(*problem);
    if (std::optional<std::string> problem = misleading_name_problem(entry.path)) return where + ": " + *problem;
    if (std::optional<std::string> clash = claims.add(i)) return where + ": " + *clash;
    if (stream.status != StreamCheck::Status::ok) return where + ": " + stream_fault(stream);
    if (!is_lower_hex(entry.md5))
      return where + ": digest " + quoted_path(shown(entry.md5)) + " is not 32 lower-case hexadecimal digits";
    if (!std::equal(entry.md5.begin(), entry.md5.end(), stream.digest.begin()))
      return where + ": content does not match its digest (stored " + shown(entry.md5) + ", content " +
             std::string(as_string_view(stream.digest)) + ")";
  }
  const std::string& launch = check.index.launch_path;
  if (std::optional<PathProblem> problem = launch_path_problem(launch))
    return "launch path " + quoted_path(launch) + ": " + describe(*problem);
  if (std::optional<std::string> problem = misleading_name_problem(launch))
    return "launch path " + quoted_path(launch) + ": " + *problem;
  if (!claims.names_a_record(launch)) return "launch path " + quoted_path(launch) + " names no record";
  return std::nullopt;
}

}  // namespace corvanta::pack
