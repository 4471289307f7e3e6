/*
 * Supplies two middleware: a CORS step and a recovery wrapper. The CORS step adds Vary: Origin to
 * every response, answers preflights itself without calling the rest of the chain, and marks other
 * cross-origin requests with Allow-Origin * before passing them on. The recovery wrapper copies
 * the response headers, then runs the rest of the chain. If anything throws, it logs the exception
 * type, message and a bounded stack trace, resets the response to those copied headers, and
 * returns a failure status.
 */
#include "web/middleware.hpp"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

namespace web {

namespace {

constexpr const char* kAllowMethods = "GET,HEAD,PUT,PATCH,POST,DELETE";

utils::Status answerPreflight(Context& ctx) {
    Headers& out = ctx.response().headers;
    const Headers& in = ctx.request().headers;
    // Allow-Headers below echoes the request, so caches must key preflight answers on both the
    // requested method and the requested headers.
    out.Add("Vary", "Access-Control-Request-Method");
    out.Add("Vary", "Access-Control-Request-Headers");
    out.Set("Access-Control-Allow-Origin", "*");
    out.Set("Access-Control-Allow-Methods", kAllowMethods);
    // When the preflight names no headers, no Allow-Headers is sent at all.
    if (std::string_view requested = in.Get("Access-Control-Request-Headers"); !requested.empty()) {
        out.Set("Access-Control-Allow-Headers", requested);
    }
    // Returning success without calling next ends the chain with this 204.
    ctx.NoContent(204);
    return {};
}

utils::Status cors(Context& ctx, const Next& next) {
    const Headers& in = ctx.request().headers;
    // This is added before the Origin check, so answers without CORS headers also vary by Origin
    // and a cache never hands them to a cross-origin caller.
    ctx.response().headers.Add("Vary", "Origin");
    if (!in.Has("Origin")) {
        return next(ctx);
    }
    // An OPTIONS request without Access-Control-Request-Method is an ordinary cross-origin request
    // and still reaches the handlers.
    bool preflight = ctx.request().method == "OPTIONS" && in.Has("Access-Control-Request-Method");
    if (preflight) {
        return answerPreflight(ctx);
    }
    ctx.response().headers.Set("Access-Control-Allow-Origin", "*");
    return next(ctx);
}

// The trace of the thread at the catch site, symbolised, cut at a line
// boundary within the byte bound.
std::string stackTrace() {
    void* frames[64];
    // At most 64 frames are captured; deeper stacks are cut at the outermost end.
    int count = backtrace(frames, 64);
    std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, count),
                                                         &std::free);
    std::string trace;
    // If backtrace_symbols returns null, the loop does not run and the trace is empty.
    for (int i = 0; symbols && i < count; ++i) {
        std::string line = std::string(symbols.get()[i]) + "\n";
        // The trace stops at the first line that would overflow the bound. For example, with 4000
        // bytes kept and a 120-byte line next, that line and every later one are dropped.
        if (trace.size() + line.size() > kRecoverStackBytes) {
            break;
        }
        trace += line;
    }
    return trace;
}

std::string currentExceptionType() {
    // This is only meaningful inside a catch block, which is the only place recovered is called
    // from.
    std::type_info* type = abi::__cxa_current_exception_type();
    if (!type) {
        return "unknown";
    }
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), &std::free);
    // If demangling fails, the raw mangled name is logged instead.
    return status == 0 && name ? name.get() : type->name();
}

utils::Status recovered(Context& ctx, const Logger& logger, const Headers& headersBefore,
                        const std::string& what) {
    logger("[PANIC RECOVER] " + currentExceptionType() + ": " + what + "\n" + stackTrace());
    // Whatever the failed step had put into the answer is dropped; headers
    // set by earlier middleware stay.
    ctx.response() = Response{};
    ctx.response().headers = headersBefore;
    return utils::Fail("panic: " + what);
}

}  // namespace

Middleware CORS() {
    return cors;
}

Middleware Recover(Logger logger) {
    return [logger = std::move(logger)](Context& ctx, const Next& next) -> utils::Status {
        // The copy is taken before next runs, so a throw restores exactly what earlier middleware
        // had set.
        Headers headersBefore = ctx.response().headers;
        try {
            return next(ctx);
        } catch (const std::exception& e) {
            return recovered(ctx, logger, headersBefore, e.what());
        } catch (...) {
            return recovered(ctx, logger, headersBefore, "unknown exception");
        }
    };
}

}  // namespace web
