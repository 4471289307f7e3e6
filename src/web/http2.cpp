// HTTP/2 connections over TLS. nghttp2 keeps the protocol state and is fed
// through nghttp2_session_mem_recv/mem_send, so all socket I/O stays with
// Asio on the event loop.
//
// Request bodies follow the same rule as on HTTP/1.1: nothing beyond the
// stream's flow-control window is accepted until a worker asks for the body
// (the window is opened as the body is handed over), so a request can be
// refused before its body arrives. The connection window is opened at once
// so that one stream's unread body never blocks the others.
#include <nghttp2/nghttp2.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <cstring>
#include <map>
#include <optional>

#include "web/exchange.hpp"
#include "web/text.hpp"
#include "web/transport.hpp"

namespace web::detail {

namespace beast = boost::beast;
namespace asio = boost::asio;

namespace {

// nghttp2's own floods defences, set explicitly so that they stay on: at
// most this many CONTINUATION frames after a HEADERS frame, and a token
// bucket for incoming RST_STREAM frames (burst, then per second).
constexpr size_t kMaxContinuations = 8;
constexpr uint64_t kResetBurst = 1000;
constexpr uint64_t kResetRate = 33;
// flush stops pulling frames from nghttp2 once writeBuf_ holds at least this many bytes. The size
// is checked before each nghttp2_session_mem_send, so one write can run past 64 KiB by the last
// chunk taken.
constexpr size_t kWriteChunk = 64 * 1024;

struct SessionDeleter {
    void operator()(nghttp2_session* session) const { nghttp2_session_del(session); }
};
struct CallbacksDeleter {
    void operator()(nghttp2_session_callbacks* callbacks) const {
        nghttp2_session_callbacks_del(callbacks);
    }
};
struct OptionDeleter {
    void operator()(nghttp2_option* option) const { nghttp2_option_del(option); }
};

// State of one request stream, owned through streams_ by shared_ptr until onStreamClose erases it.
// The fields below carry the request while its headers arrive, the body between the client and the
// waiting worker, and the answer while nghttp2 pulls it.
struct H2Stream {
    explicit H2Stream(int32_t id, asio::any_io_executor executor)
        : id(id), bodyTimer(std::move(executor)) {}

    int32_t id;
    Request req;
    std::string authority;
    std::string target;
    // Grows with each request field; once it passes the limit, headerOverflow is set and dispatch
    // answers 431 instead of running the request.
    uint32_t headerBytes = 0;
    bool headerOverflow = false;
    std::optional<uint64_t> declaredLength;  // content-length, checked by nghttp2
    bool remoteClosed = false;               // the client's END_STREAM has arrived
    // Request body: received bytes not yet handed over, and the read a
    // worker waits for.
    std::string body;
    // Counts every body byte stored for the stream, including bytes that arrived before a worker
    // asked. bodyProgress compares it with limit.
    uint64_t received = 0;
    // True between ReadBody and finishBody; while it is set, onDataChunk reopens the stream window
    // for each chunk as it arrives.
    bool reading = false;
    bool discarding = false;  // answered or failed: what arrives is dropped
    uint64_t limit = 0;
    // Set only while a worker waits for the body; finishBody uses its emptiness to call it at most
    // once.
    BodyDone bodyDone;
    asio::steady_timer bodyTimer;
    // Answer.
    std::string answer;
    // How much of answer readAnswer has already handed to nghttp2.
    size_t answerOffset = 0;
};

// Feeds the socket's bytes to nghttp2, whose static callbacks build H2Stream entries and dispatch
// requests to the pool. Workers come back on the event loop through ReadBody and Answer, and every
// state change ends with flush so that the frames nghttp2 queued get written.
class Http2Connection : public Connection, public std::enable_shared_from_this<Http2Connection> {
  public:
    Http2Connection(ServeEnv& env, TlsStream stream)
        : env_(env),
          stream_(std::move(stream)),
          idleTimer_(stream_.get_executor()),
          writeTimer_(stream_.get_executor()) {}
    ~Http2Connection() override { env_.Untrack(this); }

    // False when nghttp2 cannot allocate or queue the settings; ServeHttp2 then drops the
    // connection without starting it.
    bool Init();
    void Start();
    void Close() override;

    // On the event loop, for the worker that runs a stream's request.
    void ReadBody(int32_t id, uint64_t limit, BodyDone done);
    void Answer(int32_t id, Context& ctx);

  private:
    // The static callbacks get the connection back through the user pointer that Init hands to
    // nghttp2_session_server_new2.
    static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                        size_t nameLen, const uint8_t* value, size_t valueLen, uint8_t flags,
                        void* user);
    static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int onDataChunk(nghttp2_session*, uint8_t flags, int32_t id, const uint8_t* data,
                           size_t len, void* user);
    static int onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int onStreamClose(nghttp2_session*, int32_t id, uint32_t errorCode, void* user);
    static ssize_t readAnswer(nghttp2_session*, int32_t id, uint8_t* buf, size_t length,
                              uint32_t* flags, nghttp2_data_source* source, void* user);

    // Null for ids that never opened as a request or whose stream has already closed.
    H2Stream* find(int32_t id);
    void read();
    void flush();
    void armIdle();
    void dispatch(H2Stream& stream);
    void submitAnswer(H2Stream& stream, int status, const Headers& headers, std::string body,
                      bool head);
    void answerDirect(H2Stream& stream, int status, std::string_view message);
    void bodyProgress(H2Stream& stream);
    void finishBody(H2Stream& stream, utils::Result<std::string> result);

    ServeEnv& env_;
    TlsStream stream_;
    std::unique_ptr<nghttp2_session, SessionDeleter> session_;
    std::map<int32_t, std::shared_ptr<H2Stream>> streams_;
    std::array<uint8_t, 16 * 1024> readBuf_{};
    std::string writeBuf_;
    // Only one async_write runs at a time; flush returns early while it is set and is called again
    // from the write's completion.
    bool writing_ = false;
    bool closed_ = false;
    // Chooses between the idle time and the head time in armIdle.
    bool sawRequest_ = false;
    asio::steady_timer idleTimer_;
    asio::steady_timer writeTimer_;
};

utils::Error streamGone() {
    return utils::Fail("stream closed while reading the body", 400);
}

bool Http2Connection::Init() {
    nghttp2_session_callbacks* rawCallbacks = nullptr;
    nghttp2_option* rawOption = nullptr;
    if (nghttp2_session_callbacks_new(&rawCallbacks) != 0 || nghttp2_option_new(&rawOption) != 0) {
        return false;
    }
    std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter> callbacks(rawCallbacks);
    std::unique_ptr<nghttp2_option, OptionDeleter> option(rawOption);
    nghttp2_session_callbacks_set_on_begin_headers_callback(rawCallbacks, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(rawCallbacks, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(rawCallbacks, onFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(rawCallbacks, onDataChunk);
    nghttp2_session_callbacks_set_on_frame_send_callback(rawCallbacks, onFrameSend);
    nghttp2_session_callbacks_set_on_stream_close_callback(rawCallbacks, onStreamClose);
    // With this, nghttp2 sends no WINDOW_UPDATE on its own: bytes count as consumed only through
    // the consume_connection and consume_stream calls, which is how a stream's body is held back
    // until a worker asks.
    nghttp2_option_set_no_auto_window_update(rawOption, 1);
    nghttp2_option_set_max_continuations(rawOption, kMaxContinuations);
    nghttp2_option_set_stream_reset_rate_limit(rawOption, kResetBurst, kResetRate);
    nghttp2_session* session = nullptr;
    if (nghttp2_session_server_new2(&session, rawCallbacks, this, rawOption) != 0) {
        return false;
    }
    session_.reset(session);
    // The settings are only queued here; the first flush in Start sends them.
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, env_.limits.h2MaxConcurrentStreams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, env_.limits.h2MaxHeaderListBytes},
    };
    return nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0;
}

void Http2Connection::Start() {
    // Timeouts on this connection come from idleTimer_, writeTimer_ and each stream's bodyTimer,
    // so the stream's own expiry is turned off.
    beast::get_lowest_layer(stream_).expires_never();
    armIdle();
    flush();
    read();
}

void Http2Connection::Close() {
    if (closed_) {
        return;
    }
    closed_ = true;
    idleTimer_.cancel();
    writeTimer_.cancel();
    beast::get_lowest_layer(stream_).close();
    // finishBody acts only on streams with a waiting worker, so each such worker gets an error
    // instead of waiting for a body that cannot come.
    for (auto& [id, stream] : streams_) {
        finishBody(*stream, streamGone());
    }
}

H2Stream* Http2Connection::find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
}

void Http2Connection::read() {
    stream_.async_read_some(
        asio::buffer(readBuf_), [self = shared_from_this()](beast::error_code ec, size_t n) {
            if (ec || self->closed_) {
                self->Close();
                return;
            }
            // nghttp2 parses the whole buffer and runs the callbacks above before returning, so
            // streams may be dispatched or closed inside this call.
            ssize_t used = nghttp2_session_mem_recv(self->session_.get(), self->readBuf_.data(), n);
            if (used < 0) {
                // nghttp2 has queued a GOAWAY where it could; send it, then end.
                nghttp2_session_terminate_session(self->session_.get(), NGHTTP2_PROTOCOL_ERROR);
            }
            // Sends whatever the input produced: settings acks, window updates, RST_STREAM or
            // GOAWAY.
            self->flush();
            // After a GOAWAY nghttp2 wants no more input, so reading stops; flush closes once
            // nothing is left to write.
            if (!self->closed_ && nghttp2_session_want_read(self->session_.get())) {
                self->read();
            }
        });
}

void Http2Connection::flush() {
    if (writing_ || closed_) {
        return;
    }
    writeBuf_.clear();
    while (writeBuf_.size() < kWriteChunk) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
        // A negative count is a fatal session error, so the connection is closed.
        if (n < 0) {
            Close();
            return;
        }
        if (n == 0) {
            break;
        }
        writeBuf_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    // With nothing queued and nothing more wanted in either direction, the session is finished, as
    // after a GOAWAY, and the socket is closed.
    if (writeBuf_.empty()) {
        if (!nghttp2_session_want_read(session_.get()) &&
            !nghttp2_session_want_write(session_.get())) {
            Close();
        }
        return;
    }
    writing_ = true;
    // A client that stops reading must not hold the connection forever.
    writeTimer_.expires_after(env_.limits.bodyTimeout);
    // A weak pointer keeps the timer from holding the connection alive; a write that completes
    // cancels it, and the cancelled wait sees an error and does nothing.
    writeTimer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
        if (auto self = weak.lock(); self && !ec) {
            self->Close();
        }
    });
    asio::async_write(stream_, asio::buffer(writeBuf_),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                          self->writing_ = false;
                          self->writeTimer_.cancel();
                          if (ec) {
                              self->Close();
                              return;
                          }
                          // Frames queued while this write was in flight are sent by the next
                          // round.
                          self->flush();
                      });
}

// A connection without open streams may stay for the idle time (for the
// head time before its first request), then it is told to go away.
void Http2Connection::armIdle() {
    idleTimer_.expires_after(sawRequest_ ? env_.limits.idleTimeout : env_.limits.headerTimeout);
    idleTimer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
        auto self = weak.lock();
        // A stream opened after the timer was armed, or the connection already closed, leaves the
        // connection alone.
        if (!self || ec || self->closed_ || !self->streams_.empty()) {
            return;
        }
        // Queues a GOAWAY with NO_ERROR; once it is sent, flush finds nothing more wanted and
        // closes.
        nghttp2_session_terminate_session(self->session_.get(), NGHTTP2_NO_ERROR);
        self->flush();
    });
}

int Http2Connection::onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    // Only a request's opening HEADERS creates an entry; trailers arrive with another category and
    // find the existing stream.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
        return 0;
    }
    int32_t id = frame->hd.stream_id;
    self->streams_[id] = std::make_shared<H2Stream>(id, self->stream_.get_executor());
    // An open stream stops the idle countdown; onStreamClose restarts it when the last stream
    // goes.
    self->idleTimer_.cancel();
    return 0;
}

int Http2Connection::onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                              size_t nameLen, const uint8_t* value, size_t valueLen, uint8_t,
                              void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    H2Stream* stream = self->find(frame->hd.stream_id);
    // Fields of trailers and of streams already over the limit are dropped.
    if (!stream || frame->headers.cat != NGHTTP2_HCAT_REQUEST || stream->headerOverflow) {
        return 0;
    }
    // Counted as SETTINGS_MAX_HEADER_LIST_SIZE counts: octets plus 32 per field.
    stream->headerBytes += static_cast<uint32_t>(nameLen + valueLen + 32);
    if (stream->headerBytes > self->env_.limits.h2MaxHeaderListBytes) {
        stream->headerOverflow = true;
        return 0;
    }
    std::string_view key(reinterpret_cast<const char*>(name), nameLen);
    std::string_view text(reinterpret_cast<const char*>(value), valueLen);
    if (key == ":method") {
        stream->req.method = std::string(text);
    } else if (key == ":path") {
        stream->target = std::string(text);
    } else if (key == ":authority") {
        stream->authority = std::string(text);
    } else if (key.substr(0, 1) != ":") {
        if (key == "content-length") {
            // Read as decimal so that ReadBody can refuse a declared size before any body window
            // is opened.
            stream->declaredLength = std::strtoull(std::string(text).c_str(), nullptr, 10);
        }
        stream->req.headers.Add(key, text);
    }
    return 0;
}

int Http2Connection::onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) {
        return 0;
    }
    H2Stream* stream = self->find(frame->hd.stream_id);
    if (!stream) {
        return 0;
    }
    // Set by a HEADERS frame without a body or by the last DATA or trailer frame.
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        stream->remoteClosed = true;
    }
    // A complete request head is dispatched; DATA or trailers may complete a body a worker is
    // waiting for.
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        self->dispatch(*stream);
    } else {
        self->bodyProgress(*stream);
    }
    return 0;
}

int Http2Connection::onDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data,
                                 size_t len, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    // The connection window is always reopened at once, so one stream's unread body never stalls
    // the others.
    nghttp2_session_consume_connection(session, len);
    H2Stream* stream = self->find(id);
    // Bytes for unknown or discarding streams are dropped, and their stream window is reopened so
    // the client is not left blocked.
    if (!stream || stream->discarding) {
        nghttp2_session_consume_stream(session, id, len);
        return 0;
    }
    // Stored even while no worker reads; without a consume call the stream window stays shut, so
    // the client can send no more than the initial window ahead of ReadBody.
    stream->body.append(reinterpret_cast<const char*>(data), len);
    stream->received += len;
    if (stream->reading) {
        nghttp2_session_consume_stream(session, id, len);
        self->bodyProgress(*stream);
    }
    return 0;
}

// Once the answer is complete, a client still sending its body is told to
// stop (RFC 9113 section 8.1).
int Http2Connection::onFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    bool ends = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
    H2Stream* stream = self->find(frame->hd.stream_id);
    // Only when the answer ends the stream while the client's side is still open.
    if (ends && stream && !stream->remoteClosed) {
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
    }
    return 0;
}

int Http2Connection::onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) {
        return 0;
    }
    // The copy keeps the stream alive after the map entry is erased, until finishBody and the
    // timer cancel are done.
    std::shared_ptr<H2Stream> stream = it->second;
    self->streams_.erase(it);
    self->finishBody(*stream, streamGone());
    stream->bodyTimer.cancel();
    if (self->streams_.empty()) {
        self->armIdle();
    }
    return 0;
}

ssize_t Http2Connection::readAnswer(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                                    uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* stream = static_cast<H2Stream*>(source->ptr);
    // Hands out at most what nghttp2 asks for; a 40000-byte answer read in 16384-byte slices goes
    // out as 16384, 16384 and 7232 bytes, the last with EOF.
    size_t n = std::min(length, stream->answer.size() - stream->answerOffset);
    std::memcpy(buf, stream->answer.data() + stream->answerOffset, n);
    stream->answerOffset += n;
    if (stream->answerOffset == stream->answer.size()) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(n);
}

void Http2Connection::dispatch(H2Stream& stream) {
    sawRequest_ = true;
    // The oversized head still gets an answer, so the stream is closed properly rather than reset.
    if (stream.headerOverflow) {
        answerDirect(stream, 431, "Request Header Fields Too Large");
        return;
    }
    // The request is moved out; the stream keeps only the state needed for the body and the
    // answer.
    Request req = std::move(stream.req);
    if (req.method.empty() || !SetTarget(req, stream.target)) {
        answerDirect(stream, 400, "Bad Request");
        return;
    }
    // HTTP/2 carries the host as :authority; it becomes a Host field unless the client also sent
    // one.
    if (!stream.authority.empty() && !req.headers.Has("Host")) {
        req.headers.Add("Host", stream.authority);
    }
    req.httpVersion = 20;
    req.tls = true;
    SetPeer(req, beast::get_lowest_layer(stream_).socket());
    auto executor = stream_.get_executor();
    // A head that ended the stream has no body, so the reader knows at once that there is nothing
    // to wait for.
    auto reader = std::make_unique<LoopBodyReader>(
        !stream.remoteClosed, executor, env_.limits.bodyTimeout,
        [conn = shared_from_this(), id = stream.id](uint64_t limit, BodyDone done) {
            conn->ReadBody(id, limit, std::move(done));
        });
    auto ctx =
        std::make_shared<Context>(std::move(req), std::move(reader), env_.app.DefaultBodyLimit());
    // Serve runs on a worker thread; the answer is posted back to the event loop, where the
    // session may be touched.
    bool queued = env_.pool.Submit([self = shared_from_this(), ctx, id = stream.id, executor] {
        self->env_.app.Serve(*ctx);
        asio::post(executor, [self, ctx, id] { self->Answer(id, *ctx); });
    });
    // A full pool closes the whole connection, not just this stream.
    if (!queued) {
        Close();
    }
}

void Http2Connection::ReadBody(int32_t id, uint64_t limit, BodyDone done) {
    H2Stream* stream = find(id);
    if (closed_ || !stream) {
        done(streamGone());
        return;
    }
    // Stored before the size check so that finishBody can deliver BodyTooLarge through it.
    stream->bodyDone = std::move(done);
    if (stream->declaredLength && *stream->declaredLength > limit) {
        finishBody(*stream, BodyTooLarge());
        return;
    }
    stream->reading = true;
    stream->limit = limit;
    // Reopens the window for the bytes buffered before the read began; with 16384 bytes already
    // stored, the client may send that many more.
    nghttp2_session_consume_stream(session_.get(), id, stream->body.size());
    stream->bodyTimer.expires_after(env_.limits.bodyTimeout);
    stream->bodyTimer.async_wait([weak = weak_from_this(), id](beast::error_code ec) {
        auto self = weak.lock();
        if (!self || ec) {
            return;
        }
        // Looked up again because the stream may have closed meanwhile, in which case
        // onStreamClose has already answered the worker.
        if (H2Stream* timedOut = self->find(id)) {
            self->finishBody(*timedOut, utils::Fail("timed out reading the request body", 408));
        }
    });
    // The whole body may already be here, in which case the worker is answered before this
    // returns.
    bodyProgress(*stream);
    // Sends the WINDOW_UPDATE queued above.
    flush();
}

void Http2Connection::bodyProgress(H2Stream& stream) {
    if (!stream.reading) {
        return;
    }
    // The size is checked before completion: with a limit of 1000 and 1200 bytes received, the
    // read fails even if the stream has ended.
    if (stream.received > stream.limit) {
        finishBody(stream, BodyTooLarge());
    } else if (stream.remoteClosed) {
        finishBody(stream, std::move(stream.body));
    }
}

void Http2Connection::finishBody(H2Stream& stream, utils::Result<std::string> result) {
    if (!stream.bodyDone) {
        return;
    }
    BodyDone done = std::move(stream.bodyDone);
    // Set to null explicitly because a moved-from std::function is left in an unspecified state.
    stream.bodyDone = nullptr;
    stream.reading = false;
    stream.bodyTimer.cancel();
    if (!result) {
        // After a failed read, later DATA is dropped by onDataChunk and the stored bytes are
        // freed.
        stream.discarding = true;
        stream.body.clear();
    }
    done(std::move(result));
}

void Http2Connection::Answer(int32_t id, Context& ctx) {
    H2Stream* stream = find(id);
    // An answer for a stream or connection that has gone is dropped.
    if (closed_ || !stream) {
        return;
    }
    Response& resp = ctx.response();
    submitAnswer(*stream, resp.status, resp.headers, std::move(resp.body),
                 ctx.request().method == "HEAD");
}

// These fields are connection-specific, which HTTP/2 forbids (RFC 9113 section 8.2.2); they are
// dropped on top of whatever SendableField rejects.
bool connectionSpecific(std::string_view name) {
    return EqualFold(name, "Keep-Alive") || EqualFold(name, "Proxy-Connection") ||
           EqualFold(name, "Upgrade");
}

void Http2Connection::submitAnswer(H2Stream& stream, int status, const Headers& headers,
                                   std::string body, bool head) {
    // Statuses outside 100 to 999 become 500, as on HTTP/1.1.
    status = status >= 100 && status <= 999 ? status : 500;
    bool bodyless = status < 200 || status == 204 || status == 304;
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(status));
    for (const Headers::Field& field : headers.All()) {
        if (SendableField(field.name, field.value) && !connectionSpecific(field.name)) {
            // HTTP/2 requires field names in lower case.
            fields.emplace_back(ToLower(field.name), field.value);
        }
    }
    if (!bodyless) {
        // A HEAD answer still declares the length of the body it would have had.
        fields.emplace_back("content-length", std::to_string(body.size()));
    }
    // The name-value pairs point into fields, which stays alive through nghttp2_submit_response
    // below.
    std::vector<nghttp2_nv> nva;
    for (auto& [name, value] : fields) {
        nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(name.data()),
                                 reinterpret_cast<uint8_t*>(value.data()), name.size(),
                                 value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    // Request body bytes that arrive after the answer is submitted are dropped.
    stream.discarding = true;
    stream.answer = bodyless || head ? std::string() : std::move(body);
    nghttp2_data_provider provider{};
    provider.source.ptr = &stream;
    provider.read_callback = readAnswer;
    // Without a data provider the HEADERS frame itself ends the stream.
    bool withData = !stream.answer.empty();
    nghttp2_submit_response(session_.get(), stream.id, nva.data(), nva.size(),
                            withData ? &provider : nullptr);
    flush();
}

void Http2Connection::answerDirect(H2Stream& stream, int status, std::string_view message) {
    Headers headers;
    headers.Set("Content-Type", kJSONContentType);
    // The JSON error body is sent even for HEAD, since head is passed as false.
    submitAnswer(stream, status, headers, ErrorBody(message), false);
}

}  // namespace

void ServeHttp2(ServeEnv& env, TlsStream stream) {
    auto conn = std::make_shared<Http2Connection>(env, std::move(stream));
    if (!conn->Init()) {
        return;
    }
    // Tracked before Start, so the connection can be closed from outside while it runs.
    env.Track(conn);
    conn->Start();
}

}  // namespace web::detail
