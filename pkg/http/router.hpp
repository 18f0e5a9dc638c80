#pragma once
// Requests and answers as plain values, and the exact-path router that
// maps one to the other. Free of any socket, so handlers test as functions.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::http {

// What a handler sees of a request. The views live as long as the call.
struct Request {
  std::string_view method;          // "GET", "HEAD", "POST", ...
  std::string_view target;          // as sent, query included
  std::string_view accept;          // the first "Accept" header, "" when none
  std::string_view acceptEncoding;  // the first "Accept-Encoding" header
};

struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Replaces the header of that name, or adds it.
  void set(std::string_view name, std::string value);
  // The header's value, "" when absent.
  std::string_view get(std::string_view name) const;
};

using Handler = std::function<void(const Request&, Response&)>;

// Exact paths to handlers; every other path answers 404. Not thread-safe:
// routes are added before or between requests on the serving thread.
class Router {
 public:
  // Routes `path` to `handler`, replacing any handler it had.
  void Handle(std::string path, Handler handler);
  void Serve(const Request& request, Response& response) const;

 private:
  std::vector<std::pair<std::string, Handler>> routes_;
};

// The process's router, empty until routes are added.
Router& DefaultRouter();

// The path of a request target: everything before "?".
std::string_view requestPath(std::string_view target);

// The 404 answer.
void NotFound(const Request& request, Response& response);

}  // namespace orv::http
