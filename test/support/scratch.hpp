#pragma once
// A scratch directory of a test's own, removed with everything in it at the
// end of its scope.

#include <filesystem>
#include <string>
#include <string_view>

namespace orv::testsupport {

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // `name` inside the directory.
  std::string path(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Replaces `file` with `content`.
void writeFile(const std::string& file, std::string_view content);
// The whole of `file`; empty when it cannot be read.
std::string readFile(const std::string& file);

}  // namespace orv::testsupport
