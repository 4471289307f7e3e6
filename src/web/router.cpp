/*
 * Builds a trie of path segments from route patterns and matches request paths against it. Add
 * splits a pattern into segments and walks or creates one child per literal segment and one shared
 * parameter child per depth. It then records the entry under its method in that node's routes or
 * catchAll map. The entries themselves are owned by routes_, and the trie holds only raw pointers
 * to them. Find calls lookup, which splits the path and runs the backtracking search, capturing
 * parameter values as views into the path. A HEAD miss retries as GET, and a complete miss
 * collects the methods that would have matched.
 */
#include "web/router.hpp"

#include <algorithm>
#include <map>

namespace web::detail {

// The literals map and the param child are both keyed by segment position. Every ":name" at one
// depth shares the single param child, whatever its name. The routes and catchAll maps are keyed
// by method, and std::less<> lets find take a string_view without building a string.
struct Router::Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
    std::unique_ptr<Node> param;
    std::map<std::string, const RouteEntry*, std::less<>> routes;    // ending here
    std::map<std::string, const RouteEntry*, std::less<>> catchAll;  // "*" here
};

namespace {

// "/a/b/" → {"a", "b", ""}; "/" → {""}.
std::vector<std::string_view> splitPath(std::string_view path) {
    std::vector<std::string_view> segments;
    // This drops the leading '/', which callers check for first. The empty last segment of "/a/b/"
    // keeps a trailing slash distinct from "/a/b".
    path.remove_prefix(1);
    for (;;) {
        size_t slash = path.find('/');
        segments.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) {
            return segments;
        }
        path.remove_prefix(slash + 1);
    }
}

utils::Error badPattern(const RouteEntry& entry, std::string_view why) {
    return utils::Fail("route " + entry.method + " " + entry.pattern + ": " + std::string(why));
}

}  // namespace

Router::Router() : root_(std::make_unique<Node>()) {}
Router::~Router() = default;

utils::Status Router::Add(RouteEntry entry) {
    if (entry.pattern.empty() || entry.pattern.front() != '/') {
        return badPattern(entry, "pattern must begin with /");
    }
    if (entry.method.empty() || !entry.handler) {
        return badPattern(entry, "method and handler are required");
    }
    std::vector<std::string_view> segments = splitPath(entry.pattern);
    Node* node = root_.get();
    std::vector<std::string> names;
    for (size_t i = 0; i < segments.size(); ++i) {
        std::string_view segment = segments[i];
        if (segment == "*") {
            if (i + 1 != segments.size()) {
                return badPattern(entry, "* must be the last segment");
            }
            break;
        }
        // A bare ":" yields an empty name and is rejected below.
        if (segment.substr(0, 1) == ":") {
            std::string name(segment.substr(1));
            // Names are checked only within one pattern. Parameter nodes are shared, so two routes
            // may name the same position differently, and each entry keeps its own paramNames.
            if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) {
                return badPattern(entry, "empty or repeated parameter name");
            }
            names.push_back(std::move(name));
            if (!node->param) {
                node->param = std::make_unique<Node>();
            }
            node = node->param.get();
            continue;
        }
        auto& child = node->literals[std::string(segment)];
        if (!child) {
            child = std::make_unique<Node>();
        }
        node = child.get();
    }
    auto& slot = segments.back() == "*" ? node->catchAll : node->routes;
    // Because parameter nodes are shared, "/a/:x" and "/a/:y" with the same method collide here as
    // duplicates.
    if (slot.count(entry.method) != 0) {
        return badPattern(entry, "duplicate route (same as " + slot[entry.method]->pattern + ")");
    }
    entry.paramNames = std::move(names);
    // Each entry sits behind a unique_ptr, so its address stays fixed as routes_ grows and the raw
    // pointers in the trie stay valid.
    routes_.push_back(std::make_unique<RouteEntry>(std::move(entry)));
    const RouteEntry* added = routes_.back().get();
    slot[added->method] = added;
    methods_.insert(added->method);
    return {};
}

const RouteEntry* Router::search(const Node& node, std::string_view method, std::string_view path,
                                 const std::vector<std::string_view>& segments, size_t index,
                                 std::vector<std::string_view>& values,
                                 std::string_view& rest) const {
    if (index == segments.size()) {
        auto it = node.routes.find(method);
        return it == node.routes.end() ? nullptr : it->second;
    }
    std::string_view segment = segments[index];
    if (auto it = node.literals.find(segment); it != node.literals.end()) {
        if (auto* found = search(*it->second, method, path, segments, index + 1, values, rest)) {
            return found;
        }
    }
    // A parameter never matches an empty segment, so "/u/" does not fill "/u/:id".
    if (node.param && !segment.empty()) {
        values.push_back(segment);
        if (auto* found = search(*node.param, method, path, segments, index + 1, values, rest)) {
            return found;
        }
        // Undoing the push on a failed branch keeps values aligned, position for position, with
        // the matched route's paramNames.
        values.pop_back();
    }
    if (auto it = node.catchAll.find(method); it != node.catchAll.end()) {
        rest = path.substr(static_cast<size_t>(segment.data() - path.data()));
        return it->second;
    }
    return nullptr;
}

const RouteEntry* Router::lookup(std::string_view method, std::string_view path,
                                 std::vector<std::string_view>& values,
                                 std::string_view& rest) const {
    if (path.empty() || path.front() != '/') {
        return nullptr;
    }
    std::vector<std::string_view> segments = splitPath(path);
    // Find calls lookup repeatedly with one vector, so stale values from an earlier attempt are
    // cleared here.
    values.clear();
    return search(*root_, method, path, segments, 0, values, rest);
}

RouteMatch Router::Find(std::string_view method, std::string_view path) const {
    RouteMatch match;
    std::vector<std::string_view> values;
    std::string_view rest;
    const RouteEntry* route = lookup(method, path, values, rest);
    // The GET fallback applies only when no HEAD route matches, so an explicit HEAD route wins.
    if (!route && method == "HEAD") {
        route = lookup("GET", path, values, rest);
    }
    if (!route) {
        // Each known method is tried on its own; the values and rest these calls fill are not used
        // on this path.
        for (const std::string& other : methods_) {
            if (lookup(other, path, values, rest)) {
                match.allowed.push_back(other);
            }
        }
        bool getAllowed = std::count(match.allowed.begin(), match.allowed.end(), "GET") != 0;
        bool headListed = std::count(match.allowed.begin(), match.allowed.end(), "HEAD") != 0;
        // HEAD is listed because the GET fallback above would serve it. Sorting gives a stable
        // order whatever the order of methods_.
        if (getAllowed && !headListed) {
            match.allowed.push_back("HEAD");
        }
        std::sort(match.allowed.begin(), match.allowed.end());
        return match;
    }
    match.route = route;
    // Values were pushed once per parameter segment on the matched branch, so their count equals
    // the matched route's paramNames.
    for (size_t i = 0; i < values.size(); ++i) {
        match.params.emplace_back(route->paramNames[i], std::string(values[i]));
    }
    // Only a catch-all route gets the "*" parameter, holding the unmatched remainder of the path.
    if (route->pattern.ends_with("/*")) {
        match.params.emplace_back("*", std::string(rest));
    }
    return match;
}

}  // namespace web::detail
