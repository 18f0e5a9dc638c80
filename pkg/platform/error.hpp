#pragma once
// Errors as values: a text (a wrapping error is prefix + cause text) and,
// where it came from the operating system, the errno.

#include <expected>
#include <string>
#include <string_view>

namespace orv::platform {

class [[nodiscard]] Error {
 public:
  explicit Error(std::string text, int code = 0) : text_(std::move(text)), code_(code) {}

  const std::string& text() const { return text_; }
  // The errno this error came from, 0 when none.
  int code() const { return code_; }

  // A new error whose text is prefix followed by this error's text.
  Error wrap(std::string_view prefix) const;

  bool operator==(const Error&) const = default;

 private:
  std::string text_;
  int code_;
};

// A value or the error that kept it from being made; never dropped unread.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
};

// The system's reason for errno `code` in lower case, as in
// "no such file or directory" or "permission denied".
std::string errnoText(int code);

// An error "<op> <path>: <reason>" for errno `code`.
Error pathError(std::string_view op, std::string_view path, int code);

// Whether errno `code` tells of a shortage of the process's own (file
// descriptors, memory, threads) rather than of a fault in what it works on.
bool isResourceShortage(int code);

}  // namespace orv::platform
