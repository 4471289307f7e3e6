/*
 * Routes each request and runs it through the middleware chain. Serve asks the router for a match
 * on method and path, stores the pattern and parameters on the Context and sets the body limit. It
 * then calls runChain, which passes control through every middleware in the order Use added them
 * and ends at the handler. Unmatched requests get a generated 404 or 405 handler, so they still
 * pass through the middleware. A failed Status with no response written, or an escaped exception,
 * is answered through WriteError.
 */
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "web/router.hpp"
#include "web/web.hpp"

namespace web {

struct App::Impl {
    detail::Router router;
    std::vector<Middleware> middleware;
    uint64_t defaultBodyLimit = kDefaultBodyLimit;
    Logger logger = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };

    // Recursive step: at index == middleware.size() the handler runs; otherwise middleware[index]
    // gets a Next that resumes at index + 1. With middleware A and B, runChain(0) calls A, A's
    // next calls B, and B's next calls the handler. A middleware that returns without calling next
    // skips everything after it.
    utils::Status runChain(size_t index, Context& ctx, const Handler& handler) const {
        if (index == middleware.size()) {
            return handler(ctx);
        }
        Next next = [this, index, &handler](Context& c) { return runChain(index + 1, c, handler); };
        return middleware[index](ctx, next);
    }
};

namespace {

std::string joinMethods(const std::vector<std::string>& methods) {
    std::string out;
    for (const std::string& method : methods) {
        out += (out.empty() ? "" : ", ") + method;
    }
    return out;
}

// With no allowed methods the answer is 404; otherwise it is 405 with an Allow header, e.g.
// {"GET","POST"} gives "Allow: GET, POST".
Handler unmatchedHandler(const std::vector<std::string>& allowed) {
    if (allowed.empty()) {
        return [](Context&) -> utils::Status { return utils::Fail("Not Found", 404); };
    }
    return [allow = joinMethods(allowed)](Context& ctx) -> utils::Status {
        ctx.response().headers.Set("Allow", allow);
        return utils::Fail("Method Not Allowed", 405);
    };
}

// A failure that escaped everything else: the answer so far is dropped.
void answerEscapedFailure(Context& ctx, const Logger& logger, const char* what) {
    logger(std::string("web: request ") + ctx.request().method + " " + ctx.request().target +
           " failed with an exception: " + what);
    ctx.response() = Response{};
    WriteError(ctx, utils::Fail("exception"));
}

}  // namespace

App::App() : impl_(std::make_shared<Impl>()) {}

void App::Use(Middleware mw) {
    impl_->middleware.push_back(std::move(mw));
}

void App::Add(std::string_view method, std::string_view pattern, Handler handler,
              RouteOptions options) {
    detail::RouteEntry entry{
        std::string(method), std::string(pattern), {}, std::move(handler), options};
    utils::Status added = impl_->router.Add(std::move(entry));
    if (!added) {
        // A broken route table is a programming error: refuse to start.
        std::fprintf(stderr, "web: %s\n", added.error().message.c_str());
        impl_->logger("web: " + added.error().message);
        std::abort();
    }
}

void App::SetDefaultBodyLimit(uint64_t limit) {
    impl_->defaultBodyLimit = limit;
}

uint64_t App::DefaultBodyLimit() const {
    return impl_->defaultBodyLimit;
}

void App::SetLogger(Logger logger) {
    impl_->logger = std::move(logger);
}

const Logger& App::GetLogger() const {
    return impl_->logger;
}

void App::Serve(Context& ctx) {
    try {
        detail::RouteMatch match = impl_->router.Find(ctx.request().method, ctx.request().path);
        Handler handler;
        uint64_t limit = impl_->defaultBodyLimit;
        if (match.route) {
            ctx.SetRoute(match.route->pattern, std::move(match.params));
            handler = match.route->handler;
            // A route bodyLimit of 0 means the app default applies, so a route cannot set a limit
            // of 0 for itself.
            limit = match.route->options.bodyLimit != 0 ? match.route->options.bodyLimit : limit;
        } else {
            ctx.SetRoute("", {});
            handler = unmatchedHandler(match.allowed);
        }
        // Set before the chain runs, so any Body read by middleware or the handler uses this
        // limit.
        ctx.SetBodyLimit(limit);
        utils::Status status = impl_->runChain(0, ctx, handler);
        // A handler that already wrote a response keeps it even if it then fails. Only errors
        // without a status are logged, because WriteError hides their text from the client.
        if (!status && !ctx.response().written) {
            if (status.error().status == 0) {
                impl_->logger("web: " + ctx.request().method + " " + ctx.request().target + ": " +
                              status.error().message);
            }
            WriteError(ctx, status.error());
        }
    } catch (const std::exception& e) {
        answerEscapedFailure(ctx, impl_->logger, e.what());
    } catch (...) {
        answerEscapedFailure(ctx, impl_->logger, "unknown exception");
    }
}

}  // namespace web
