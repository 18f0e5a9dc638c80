#pragma once
// Test fixture: a /proc tree of made-up stat records in a scratch folder.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace orv::processes {

// A stat record as the kernel writes it, with every field after the session.
inline std::string statRecord(int64_t pid, std::string_view name, char state = 'S') {
  return fmt::format(
      "{0} ({1}) {2} 1 {0} {0} 0 -1 4194560 1245 0 0 0 3 1 0 0 20 0 1 0 8123 5804032 222 "
      "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0 0 0 0 0 0 0 0 0\n",
      pid, name, state);
}

class FakeProc {
 public:
  FakeProc() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("orv-proc-{}-{}-{}", ::getpid(), test->test_suite_name(), test->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "proc");
  }
  ~FakeProc() { std::filesystem::remove_all(dir_); }
  FakeProc(const FakeProc&) = delete;
  FakeProc& operator=(const FakeProc&) = delete;

  // The /proc root.
  std::string root() const { return (dir_ / "proc").string(); }
  // A scratch path beside the root.
  std::string path(std::string_view name) const { return (dir_ / name).string(); }

  // An entry whose stat file holds `record`.
  void add(std::string_view entry, std::string_view record) {
    std::filesystem::create_directories(dir_ / "proc" / entry);
    write(std::string(root()) + "/" + std::string(entry) + "/stat", record);
  }
  void add(int64_t pid, std::string_view name, char state = 'S') {
    add(std::to_string(pid), statRecord(pid, name, state));
  }
  // An entry without a stat file, as of a process that has just ended.
  void addVanished(std::string_view entry) { std::filesystem::create_directories(dir_ / "proc" / entry); }

  static void write(const std::string& file, std::string_view content) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace orv::processes
