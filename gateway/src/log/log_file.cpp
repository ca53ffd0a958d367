// The log's file with its rotation by size.
#include "log/log_file.h"

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "log/log.h"
#include "os/system.h"

namespace gw::log {
namespace {

struct File {
  std::string path;
  long long maxBytes = 0;
  int keep = 0;
  std::FILE* f = nullptr;
  long long size = 0;
};

std::mutex g_fileLock;
File g_file;

std::FILE* openAppend(const std::string& path, long long* size) {
  std::FILE* f = std::fopen(path.c_str(), "ab");
  if (f == nullptr) return nullptr;
  std::fseek(f, 0, SEEK_END);
  long at = std::ftell(f);
  *size = at > 0 ? at : 0;
  return f;
}

// path.(keep-1) to path.keep, ..., path to path.1; then a new path. The
// renames are in that order so that no target exists (Windows' rename does
// not replace).
void rotate(File& file) {
  std::fclose(file.f);
  file.f = nullptr;
  auto name = [&](int i) { return file.path + "." + std::to_string(i); };
  std::remove(name(file.keep).c_str());
  for (int i = file.keep - 1; i >= 1; --i) std::rename(name(i).c_str(), name(i + 1).c_str());
  std::rename(file.path.c_str(), name(1).c_str());
  file.f = openAppend(file.path, &file.size);
}

}  // namespace

bool toFile(const std::string& path, long long maxBytes, int keep, std::string* error) {
  if (path.empty()) {
    std::lock_guard<std::mutex> g(g_fileLock);
    if (g_file.f) std::fclose(g_file.f);
    g_file = File{};
    return true;
  }
  long long size = 0;
  std::FILE* f = openAppend(path, &size);
  if (f == nullptr) {
    if (error) *error = "cannot open the log file " + path + ": " + os::errnoText(errno);
    return false;
  }
  std::lock_guard<std::mutex> g(g_fileLock);
  if (g_file.f) std::fclose(g_file.f);
  g_file = File{path, maxBytes, keep < 1 ? 1 : keep, f, size};
  return true;
}

bool writeToFile(const std::string& line) {
  std::lock_guard<std::mutex> g(g_fileLock);
  if (g_file.path.empty()) return false;
  if (g_file.f == nullptr) g_file.f = openAppend(g_file.path, &g_file.size);  // after a failed rotation
  if (g_file.f && g_file.size > 0 &&
      g_file.size + static_cast<long long>(line.size()) > g_file.maxBytes) {
    rotate(g_file);
  }
  if (g_file.f == nullptr) return false;
  // One write and a flush per line: what a crash leaves is whole lines.
  bool ok = std::fwrite(line.data(), 1, line.size(), g_file.f) == line.size();
  std::fflush(g_file.f);
  g_file.size += static_cast<long long>(line.size());
  return ok;
}

}  // namespace gw::log
