// HTTP/1.1 connections, one type for plain TCP and TLS streams.
//
// A connection reads one request head at a time, hands the request to a
// worker and reads nothing more until the answer is written: the body is
// read only when the worker asks for it, so middleware can refuse a request
// before its body is buffered. A connection whose request body was not read
// whole is closed after the answer instead of being kept alive.
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <type_traits>

#include "web/exchange.hpp"
#include "web/text.hpp"
#include "web/transport.hpp"

namespace web::detail {

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;

namespace {

// How long a connection that is being closed may take to say goodbye.
constexpr std::chrono::seconds kLingerTime{1};
constexpr size_t kLingerBytes = 256 * 1024;

template <class Stream>
class Http1Connection : public Connection,
                        public std::enable_shared_from_this<Http1Connection<Stream>> {
  public:
    static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

    Http1Connection(ServeEnv& env, Stream stream) : env_(env), stream_(std::move(stream)) {}
    ~Http1Connection() override { env_.Untrack(this); }

    void Start() { readHead(true); }
    void Close() override {
        closing_ = true;
        beast::get_lowest_layer(stream_).close();
    }

    // On the event loop, for the worker that runs the request.
    void ReadBody(uint64_t limit, BodyDone done);

  private:
    auto& lowest() { return beast::get_lowest_layer(stream_); }
    std::shared_ptr<Http1Connection> self() { return this->shared_from_this(); }

    void readHead(bool first);
    void readHeadRest();
    void onHead(beast::error_code ec, size_t headBytes);
    void dispatch(std::shared_ptr<Context> ctx);
    void startBodyRead(uint64_t limit, BodyDone done);
    void onBody(beast::error_code ec, const BodyDone& done);
    void answer(Context& ctx);
    void answerDirect(int status, std::string_view message);
    void write(std::shared_ptr<http::response<http::string_body>> res);
    void lingerClose();
    void drain(std::shared_ptr<std::array<char, 4096>> scratch, size_t drained);

    ServeEnv& env_;
    Stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    bool hasBody_ = false;
    bool bodyRead_ = false;
    bool mustClose_ = false;
    bool expectContinue_ = false;
    bool closing_ = false;
};

bool quietEnd(const beast::error_code& ec) {
    return ec == http::error::end_of_stream || ec == asio::error::eof ||
           ec == beast::error::timeout || ec == asio::error::operation_aborted ||
           ec == asio::error::connection_reset || ec == asio::ssl::error::stream_truncated;
}

template <class Stream>
void Http1Connection<Stream>::readHead(bool first) {
    parser_.emplace();
    parser_->header_limit(env_.limits.headerBytes);
    // The route decides the body limit once the head is known.
    parser_->body_limit(boost::none);
    hasBody_ = bodyRead_ = mustClose_ = expectContinue_ = false;
    if (first || buffer_.size() > 0) {
        readHeadRest();
        return;
    }
    // A kept-alive connection may wait idle; once the next request has
    // begun, its head must arrive within the head time limit.
    lowest().expires_after(env_.limits.idleTimeout);
    stream_.async_read_some(buffer_.prepare(4096), [self = self()](beast::error_code ec, size_t n) {
        if (ec) {
            self->lowest().close();
            return;
        }
        self->buffer_.commit(n);
        self->readHeadRest();
    });
}

template <class Stream>
void Http1Connection<Stream>::readHeadRest() {
    lowest().expires_after(env_.limits.headerTimeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = self()](beast::error_code ec, size_t n) { self->onHead(ec, n); });
}

template <class Stream>
void Http1Connection<Stream>::onHead(beast::error_code ec, size_t headBytes) {
    // Beast bounds the request line and the fields each; the bound here is
    // on the whole head.
    if (ec == http::error::header_limit || (!ec && headBytes > env_.limits.headerBytes)) {
        answerDirect(431, "Request Header Fields Too Large");
        return;
    }
    if (ec) {
        if (quietEnd(ec) || closing_) {
            lowest().close();
        } else {
            answerDirect(400, "Bad Request");
        }
        return;
    }
    lowest().expires_never();
    const auto& msg = parser_->get();
    Request req;
    req.method = std::string(msg.method_string());
    if (!SetTarget(req, msg.target())) {
        answerDirect(400, "Bad Request");
        return;
    }
    for (const auto& field : msg) {
        req.headers.Add(field.name_string(), field.value());
    }
    req.httpVersion = static_cast<int>(msg.version());
    req.tls = kTls;
    SetPeer(req, lowest().socket());
    hasBody_ = !parser_->is_done();
    expectContinue_ =
        hasBody_ && msg.version() >= 11 && EqualFold(msg[http::field::expect], "100-continue");
    auto reader = std::make_unique<LoopBodyReader>(
        hasBody_, stream_.get_executor(), env_.limits.bodyTimeout,
        [conn = self()](uint64_t limit, BodyDone done) { conn->ReadBody(limit, std::move(done)); });
    dispatch(
        std::make_shared<Context>(std::move(req), std::move(reader), env_.app.DefaultBodyLimit()));
}

template <class Stream>
void Http1Connection<Stream>::dispatch(std::shared_ptr<Context> ctx) {
    auto executor = stream_.get_executor();
    bool queued = env_.pool.Submit([self = self(), ctx, executor] {
        self->env_.app.Serve(*ctx);
        asio::post(executor, [self, ctx] { self->answer(*ctx); });
    });
    if (!queued) {
        lowest().close();
    }
}

template <class Stream>
void Http1Connection<Stream>::ReadBody(uint64_t limit, BodyDone done) {
    if (closing_ || bodyRead_) {
        done(utils::Fail("connection closed while reading the body", 400));
        return;
    }
    if (parser_->content_length() && *parser_->content_length() > limit) {
        mustClose_ = true;
        done(BodyTooLarge());
        return;
    }
    if (!expectContinue_) {
        startBodyRead(limit, std::move(done));
        return;
    }
    // The client waits for this before it sends the body.
    expectContinue_ = false;
    auto interim = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
    lowest().expires_after(env_.limits.bodyTimeout);
    http::async_write(stream_, *interim,
                      [self = self(), interim, limit, done](beast::error_code ec, size_t) mutable {
                          if (ec) {
                              self->mustClose_ = true;
                              done(utils::Fail("connection closed while reading the body", 400));
                              return;
                          }
                          self->startBodyRead(limit, std::move(done));
                      });
}

template <class Stream>
void Http1Connection<Stream>::startBodyRead(uint64_t limit, BodyDone done) {
    // Chunked bodies are checked against the limit as they arrive.
    parser_->body_limit(limit);
    lowest().expires_after(env_.limits.bodyTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = self(), done = std::move(done)](beast::error_code ec, size_t) {
                         self->onBody(ec, done);
                     });
}

template <class Stream>
void Http1Connection<Stream>::onBody(beast::error_code ec, const BodyDone& done) {
    lowest().expires_never();
    if (ec == http::error::body_limit) {
        mustClose_ = true;
        done(BodyTooLarge());
        return;
    }
    if (ec == beast::error::timeout) {
        mustClose_ = true;
        done(utils::Fail("timed out reading the request body", 408));
        return;
    }
    if (ec) {
        mustClose_ = true;
        done(utils::Fail("reading the request body: " + ec.message(), 400));
        return;
    }
    bodyRead_ = true;
    done(std::move(parser_->get().body()));
}

template <class Stream>
void Http1Connection<Stream>::answer(Context& ctx) {
    Response& resp = ctx.response();
    const auto& msg = parser_->get();
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(msg.version());
    res->result(resp.status >= 100 && resp.status <= 999 ? resp.status : 500);
    for (const Headers::Field& field : resp.headers.All()) {
        if (SendableField(field.name, field.value)) {
            res->insert(field.name, field.value);
        }
    }
    int status = res->result_int();
    bool bodyless = status < 200 || status == 204 || status == 304;
    if (!bodyless) {
        // A HEAD answer announces the length the GET answer would have.
        res->content_length(resp.body.size());
        if (ctx.request().method != "HEAD") {
            res->body() = std::move(resp.body);
        }
    }
    bool reusable = !hasBody_ || bodyRead_;
    res->keep_alive(msg.keep_alive() && reusable && !mustClose_ && !closing_);
    write(std::move(res));
}

template <class Stream>
void Http1Connection<Stream>::answerDirect(int status, std::string_view message) {
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(11);
    res->result(status);
    res->set(http::field::content_type, kJSONContentType);
    res->body() = ErrorBody(message);
    res->prepare_payload();
    res->keep_alive(false);
    write(std::move(res));
}

template <class Stream>
void Http1Connection<Stream>::write(std::shared_ptr<http::response<http::string_body>> res) {
    lowest().expires_after(env_.limits.bodyTimeout);
    http::async_write(stream_, *res, [self = self(), res](beast::error_code ec, size_t) {
        if (ec) {
            self->lowest().close();
        } else if (res->keep_alive()) {
            self->readHead(false);
        } else {
            self->lingerClose();
        }
    });
}

// Closing right after the answer while the client is still sending would
// make the kernel reset the connection and lose the answer, so the sending
// side is shut first and what still arrives is read for a moment.
template <class Stream>
void Http1Connection<Stream>::lingerClose() {
    lowest().expires_after(kLingerTime);
    if constexpr (kTls) {
        stream_.async_shutdown([self = self()](beast::error_code) { self->lowest().close(); });
    } else {
        beast::error_code ignored;
        lowest().socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        drain(std::make_shared<std::array<char, 4096>>(), 0);
    }
}

template <class Stream>
void Http1Connection<Stream>::drain(std::shared_ptr<std::array<char, 4096>> scratch,
                                    size_t drained) {
    stream_.async_read_some(asio::buffer(*scratch),
                            [self = self(), scratch, drained](beast::error_code ec, size_t n) {
                                if (ec || drained + n > kLingerBytes) {
                                    self->lowest().close();
                                    return;
                                }
                                self->drain(scratch, drained + n);
                            });
}

template <class Stream>
void start(ServeEnv& env, Stream stream) {
    auto conn = std::make_shared<Http1Connection<Stream>>(env, std::move(stream));
    env.Track(conn);
    conn->Start();
}

}  // namespace

void ServeHttp1(ServeEnv& env, beast::tcp_stream stream) {
    start(env, std::move(stream));
}

void ServeHttp1(ServeEnv& env, TlsStream stream) {
    start(env, std::move(stream));
}

}  // namespace web::detail
