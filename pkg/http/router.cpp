/*
 * Keeps headers and routes in small vectors searched from the front, where setting an existing
 * name or path overwrites its entry in place. Names and paths therefore stay unique, and the first
 * match in a lookup is the only one.
 */
#include "pkg/http/router.hpp"

namespace orv::http {

// Names are compared byte for byte, so "content-type" would be added beside "Content-Type", not
// replace it.
void Response::set(std::string_view name, std::string value) {
  for (auto& [n, v] : headers) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

std::string_view Response::get(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return {};
}

void Router::Handle(std::string path, Handler handler) {
  for (auto& [p, h] : routes_) {
    if (p == path) {
      h = std::move(handler);
      return;
    }
  }
  routes_.emplace_back(std::move(path), std::move(handler));
}

void Router::Serve(const Request& request, Response& response) const {
  const std::string_view path = requestPath(request.target);
  for (const auto& [p, h] : routes_) {
    if (p == path) return h(request, response);
  }
  NotFound(request, response);
}

Router& DefaultRouter() {
  static Router* router = new Router;  // never destroyed: served until exit
  return *router;
}

// "/metrics?x=1&y" gives "/metrics"; without a "?" find returns npos and the whole target is kept.
std::string_view requestPath(std::string_view target) { return target.substr(0, target.find('?')); }

void NotFound(const Request&, Response& response) {
  response.status = 404;
  response.set("Content-Type", "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  response.body = "404 page not found\n";
}

}  // namespace orv::http
