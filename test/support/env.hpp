#pragma once
// Environment variables set for a scope. Only for use while no other
// thread of the test process runs: setenv races with getenv.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

namespace orv::testsupport {

// Sets (or, with nullopt, unsets) an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// TZ for a scope, applied to the C library's idea of local time.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) : env_(std::in_place, "TZ", tz) { ::tzset(); }
  ~ScopedTz() {
    env_.reset();
    ::tzset();
  }

 private:
  std::optional<ScopedEnv> env_;
};

}  // namespace orv::testsupport
