// The route table: literal segments, ":name" segments and a final "*".
// Lookup prefers, segment by segment, a literal over a parameter over the
// catch-all, going back when a preferred branch leads nowhere; it only
// considers routes of the request's method (HEAD falls back to GET).
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/result.hpp"
#include "web/web.hpp"

namespace web::detail {

struct RouteEntry {
    std::string method;
    std::string pattern;
    std::vector<std::string> paramNames;  // ":name" segments in order
    Handler handler;
    RouteOptions options;
};

struct RouteMatch {
    const RouteEntry* route = nullptr;
    std::vector<std::pair<std::string, std::string>> params;
    // When no route matched: the methods that have a route for this path.
    std::vector<std::string> allowed;
};

class Router {
  public:
    Router();
    ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // Fails for a malformed pattern or a route that is already there.
    utils::Status Add(RouteEntry entry);
    RouteMatch Find(std::string_view method, std::string_view path) const;

  private:
    struct Node;
    const RouteEntry* search(const Node& node, std::string_view method, std::string_view path,
                             const std::vector<std::string_view>& segments, size_t index,
                             std::vector<std::string_view>& values, std::string_view& rest) const;
    const RouteEntry* lookup(std::string_view method, std::string_view path,
                             std::vector<std::string_view>& values, std::string_view& rest) const;

    std::unique_ptr<Node> root_;
    std::vector<std::unique_ptr<RouteEntry>> routes_;
    std::set<std::string, std::less<>> methods_;
};

}  // namespace web::detail
