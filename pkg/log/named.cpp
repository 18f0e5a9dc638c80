// Named loggers: a placeholder until the presets land. Entries go out in a
// plain tab-separated form at every level.
#include <unistd.h>

#include "pkg/log/logger.hpp"

namespace orv::log {

StructuredLogger StructuredLogger::named(std::string_view name) const {
  if (name.empty()) return *this;
  if (name_.empty()) return StructuredLogger(std::string(name));
  return StructuredLogger(name_ + "." + std::string(name));
}

bool StructuredLogger::enabled(Level) const { return true; }

void StructuredLogger::write(Level level, std::string_view message, const std::source_location& where) const {
  static constexpr const char* kNames[] = {"DEBUG", "INFO", "WARN", "ERROR"};
  std::string line = fmt::format("{}\t{}\t{}:{}\t{}\n", kNames[static_cast<int>(level)], name_,
                                 where.file_name(), where.line(), message);
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

StructuredLogger GetStructuredLogger(std::string_view name) { return StructuredLogger().named(name); }
Logger GetLogger(std::string_view name) { return Logger(GetStructuredLogger(name)); }

}  // namespace orv::log
