/*
 * Copies the collector's stored files and its two logs into a directory. The directory is created
 * first; each file is then written under its map key, in name order. Writing stops at the first
 * failure, leaving earlier files in place, and error names the path.
 */
#include "sim/files_out.h"

#include <filesystem>
#include <fstream>

namespace kvl::sim {
namespace {

bool WriteBytes(const std::filesystem::path &path, const std::vector<std::uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A stream that failed to open also tests false.
  return static_cast<bool>(out);
}

template <typename Lines, typename Text> bool WriteLines(const std::filesystem::path &path, const Lines &lines, Text text) {
  std::ofstream out(path, std::ios::trunc);
  for (const auto &line : lines)
    out << text(line) << '\n';
  return static_cast<bool>(out);
}

} // namespace

bool WriteFilesOut(const Collector &collector, const std::string &directory, std::string &error) {
  const std::filesystem::path dir(directory);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    error = "cannot create " + directory + ": " + ec.message();
    return false;
  }
  for (const auto &[name, file] : collector.Files().Files()) {
    // Names come straight from the file map.
    if (!WriteBytes(dir / name, file.bytes)) {
      error = "cannot write " + (dir / name).string();
      return false;
    }
  }
  // The && means the console log is not written when the request log fails.
  const bool logs = WriteLines(dir / kRequestLogName, collector.Requests(), Describe) &&
                    WriteLines(dir / kConsoleLogName, collector.ConsoleLines(), [](const std::string &s) { return s; });
  if (!logs)
    error = "cannot write the logs into " + directory;
  return logs;
}

} // namespace kvl::sim
