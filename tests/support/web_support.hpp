// Driving a web::App without sockets: a request in, the response out.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "web/web.hpp"

namespace testsupport {

class StringBody : public web::BodyReader {
  public:
    explicit StringBody(std::string body) : body_(std::move(body)) {}
    utils::Result<std::string> ReadAll(uint64_t limit) override {
        if (body_.size() > limit) {
            return utils::Fail("Request Entity Too Large", 413);
        }
        return body_;
    }

  private:
    std::string body_;
};

inline web::Response Serve(web::App& app, const std::string& method, const std::string& target,
                           const std::string& body,
                           const std::vector<std::pair<std::string, std::string>>& headers = {},
                           const std::string& peer = "127.0.0.1") {
    web::Request req;
    req.method = method;
    req.target = target;
    auto q = target.find('?');
    req.path = target.substr(0, q);
    req.rawQuery = q == std::string::npos ? "" : target.substr(q + 1);
    for (const auto& [name, value] : headers) {
        req.headers.Add(name, value);
    }
    req.remoteAddr = peer;
    web::Context ctx(std::move(req), std::make_unique<StringBody>(body), app.DefaultBodyLimit());
    app.Serve(ctx);
    return ctx.response();
}

}  // namespace testsupport
