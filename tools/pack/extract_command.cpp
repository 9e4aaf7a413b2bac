#include "extract_command.hpp"

#include <iomanip>
#include <map>

#include "archive_rules.hpp"
#include "bin_reader.hpp"
#include "names.hpp"
#include "pack_error.hpp"
#include "platform.hpp"

namespace corvanta::pack {

namespace {

constexpr const char* USAGE = R"(usage: corvanta-pack extract FILE DIR [--jobs N]

Unpacks FILE, an archive or a built launcher (signed ones too), into DIR as a
launcher installs it: `.\a\b` becomes DIR/a/b, and names that Windows holds
as one folder (Data, data) are one folder. FILE must pass `verify` first:
every stream is decoded and its digest checked, every path held to the rules
a launcher applies, and two records for one file (also in another letter
case) refused, before anything is written. DIR must not exist or be an
empty folder, so that nothing in it is overwritten or followed; it appears
whole or not at all. Prints each file written (unpacked size and path under
DIR) and a total.

  --jobs N   decoding threads for the check (default: every core)
)";

// The new tree, built under a hidden name beside DIR by the platform's
// StagedFolder. Names that Windows holds as one folder map to the folder
// made first, spelled as then.
class StagedTree {
 public:
  explicit StagedTree(const std::string& dir) : folder_(dir) {}

  // Writes the record's content at its path; returns the path as written.
  std::string add_file(const FileEntry& entry, ByteView content) {
    std::vector<std::string_view> names = path_names(entry.path);
    std::size_t folder = 0;
    std::u32string key;
    std::string written;
    for (std::size_t level = 0; level + 1 < names.size(); ++level) {
      if (level != 0) key += U'\\';
      key += folded_key(names[level]);
      auto [index, spelled] = folder_at(folder, key, names[level], written);
      folder = index;
      written += spelled + '/';
    }
    std::string name(names.back());
    written += name;
    folder_.write_file(folder, name, content.data(), content.size(), written);
    return written;
  }

  void commit() { folder_.commit(); }

 private:
  // The folder `key` names inside `parent`: the one made for an earlier
  // record when Windows holds the two names as one, else a new one.
  std::pair<std::size_t, std::string> folder_at(std::size_t parent, const std::u32string& key,
                                                std::string_view name, const std::string& written_parent) {
    if (auto it = by_key_.find(key); it != by_key_.end()) return it->second;
    std::string spelled(name);
    std::size_t index = folder_.make_folder(parent, spelled, written_parent + spelled);
    return by_key_.emplace(key, std::make_pair(index, spelled)).first->second;
  }

  platform::StagedFolder folder_;
  std::map<std::u32string, std::pair<std::size_t, std::string>> by_key_;
};

}  // namespace

std::vector<ExtractedFile> extract_archive(const VerifiedArchive& archive, const std::string& dir) {
  platform::StagedFolder::check_new_or_empty(dir);
  StagedTree tree(dir);
  std::vector<ExtractedFile> files;
  const std::vector<FileEntry>& entries = archive.index().entries;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Decoded again, one file at a time: verify's decoding only hashed it.
    std::optional<OutputBuffer> content = decompress_entry(entries[i]);
    if (!content || content->size() != archive.size(i))
      throw PackError(dir + ": record " + std::to_string(i + 1) + " decoded differently the second time");
    files.push_back({tree.add_file(entries[i], content->bytes()), content->size()});
  }
  tree.commit();
  return files;
}

int run_extract_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  InspectArgs parsed;
  try {
    parsed = parse_inspect_args(args, "FILE", "DIR");
  } catch (const UsageError& error) {
    err << "corvanta-pack: " << error.text << " (see corvanta-pack extract --help)\n";
    return 2;
  }
  if (parsed.help) {
    out << USAGE;
    return 0;
  }
  return run_reporting_failures(err, [&] {
    // DIR is looked at first: a refusal there costs no decoding.
    platform::StagedFolder::check_new_or_empty(parsed.second);
    VerifiedArchive archive(parsed.first, parsed.jobs);
    std::vector<ExtractedFile> files = extract_archive(archive, parsed.second);
    std::uint64_t total = 0;
    out << std::setw(14) << "unpacked"
        << "  path\n";
    for (const ExtractedFile& file : files) {
      out << std::setw(14) << file.size << "  " << shown_path(file.path) << '\n';
      total += file.size;
    }
    out << "launch path: " << shown_path(archive.index().launch_path) << '\n'
        << files.size() << " files, " << total << " bytes written to " << parsed.second << '\n';
    return 0;
  });
}

}  // namespace corvanta::pack
