#include "pkg/platform/error.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace orv::platform {

Error Error::wrap(std::string_view prefix) const {
  std::string text(prefix);
  text += text_;
  return Error(std::move(text), code_);
}

std::string errnoText(int code) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  std::string text = strerror_r(code, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error pathError(std::string_view op, std::string_view path, int code) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += errnoText(code);
  return Error(std::move(text), code);
}

bool isResourceShortage(int code) {
  // EAGAIN: no thread could be started. Opening a regular file gives it
  // otherwise only while a lease on it is being broken, a matter of moments.
  return code == EMFILE || code == ENFILE || code == ENOMEM || code == EAGAIN;
}

}  // namespace orv::platform
