// Requests without sockets: a context with a canned body, run through an App.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "web/exchange.hpp"
#include "web/web.hpp"

namespace webtest {

// A body as a transport would hand it over: 413 beyond the limit; counts
// how often it was asked for.
class CannedBody : public web::BodyReader {
  public:
    CannedBody(std::string body, int* reads) : body_(std::move(body)), reads_(reads) {}
    utils::Result<std::string> ReadAll(uint64_t limit) override {
        if (reads_) {
            ++*reads_;
        }
        if (body_.size() > limit) {
            return web::detail::BodyTooLarge();
        }
        return body_;
    }

  private:
    std::string body_;
    int* reads_;
};

struct FakeRequest {
    std::string method = "GET";
    std::string target = "/";
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};
    int* bodyReads = nullptr;
    std::string remoteAddr = "127.0.0.1";
};

inline std::unique_ptr<web::Context> MakeContext(const FakeRequest& fake) {
    web::Request req;
    req.method = fake.method;
    if (!web::detail::SetTarget(req, fake.target)) {
        return nullptr;
    }
    for (const auto& [name, value] : fake.headers) {
        req.headers.Add(name, value);
    }
    req.remoteAddr = fake.remoteAddr;
    return std::make_unique<web::Context>(std::move(req),
                                          std::make_unique<CannedBody>(fake.body, fake.bodyReads),
                                          web::App::kDefaultBodyLimit);
}

inline std::unique_ptr<web::Context> Serve(web::App& app, const FakeRequest& fake) {
    auto ctx = MakeContext(fake);
    app.Serve(*ctx);
    return ctx;
}

}  // namespace webtest
