#pragma once
// A /proc tree of made-up stat records in a scratch directory.

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "test/support/scratch.hpp"

namespace orv::testsupport {

// A stat record as the kernel writes it, with every field after the session.
inline std::string statRecord(int64_t pid, std::string_view name, char state = 'S') {
  return fmt::format(
      "{0} ({1}) {2} 1 {0} {0} 0 -1 4194560 1245 0 0 0 3 1 0 0 20 0 1 0 8123 5804032 222 "
      "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0 0 0 0 0 0 0 0 0\n",
      pid, name, state);
}

class FakeProc {
 public:
  FakeProc() { std::filesystem::create_directories(root()); }

  // The /proc root.
  std::string root() const { return dir_.path("proc"); }
  // A scratch path beside the root.
  std::string path(std::string_view name) const { return dir_.path(name); }

  // An entry whose stat file holds `record`.
  void add(std::string_view entry, std::string_view record) {
    std::filesystem::create_directories(root() + "/" + std::string(entry));
    writeFile(root() + "/" + std::string(entry) + "/stat", record);
  }
  void add(int64_t pid, std::string_view name, char state = 'S') {
    add(std::to_string(pid), statRecord(pid, name, state));
  }
  // An entry without a stat file, as of a process that has just ended.
  void addVanished(std::string_view entry) { std::filesystem::create_directories(root() + "/" + std::string(entry)); }

 private:
  ScratchDir dir_;
};

}  // namespace orv::testsupport
