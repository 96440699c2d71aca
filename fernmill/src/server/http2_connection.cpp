// HTTP/2 connections with prior knowledge: an nghttp2 server session fed from the Asio socket. One
// coroutine reads and feeds the session, one writes what the session has to send, and every
// request stream runs its handler in a coroutine of its own, all on the connection's strand.
#include <nghttp2/nghttp2.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <exception>
#include <optional>
#include <unordered_map>

#include "http2_connection.hpp"

namespace fernmill::http {
namespace {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

// Advertised to the client in the SETTINGS frame that run queues.
constexpr std::uint32_t max_concurrent_streams = 100;
// Per-stream receive window of 1 MiB (1048576 bytes). The connection window is raised separately,
// to 16 MiB.
constexpr std::int32_t stream_window = 1 << 20;
constexpr std::int32_t connection_window = 1 << 24;
// What the writer gathers from the session before it writes.
constexpr std::size_t write_batch = 64 * 1024;

// Deleters that let unique_ptr free the nghttp2 objects with their matching delete functions.
struct SessionDeleter {
    void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
};
struct CallbacksDeleter {
    void operator()(nghttp2_session_callbacks* c) const { nghttp2_session_callbacks_del(c); }
};
struct OptionDeleter {
    void operator()(nghttp2_option* o) const { nghttp2_option_del(o); }
};

// One request stream. Owned by the session's table until both nghttp2 has closed it and its
// handler coroutine has ended.
struct Stream final : BodyReader {
    Stream(std::int32_t id, const asio::any_io_executor& executor)
        : id(id), body_event(executor), consumed(executor) {}

    asio::awaitable<BodyResult> read_all(std::size_t limit) override;

    std::int32_t id;
    RequestHead head;

    // Request body, filled as DATA frames arrive.
    std::string body;
    // Set when END_STREAM arrives on the request's HEADERS or its last DATA frame; read_all waits
    // for it.
    bool body_done = false;
    // Set once the buffered body would pass max_request_body; DATA that comes later is dropped.
    std::optional<std::string> body_error;
    bool body_unwanted = false;  // the response went out without the body being read
    Event body_event;

    // Response body: the chunk nghttp2 is taking, and how it ends.
    std::string chunk;
    // Bytes of chunk already copied into DATA frames by read_body.
    std::size_t offset = 0;
    // No chunks follow the current one, so read_body flags EOF when it runs dry.
    bool eof = false;
    bool failed = false;
    // read_body returned NGHTTP2_ERR_DEFERRED. resume must call nghttp2_session_resume_data before
    // nghttp2 asks for data again.
    bool deferred = false;
    Event consumed;  // the chunk has been taken in full

    bool started = false;    // the handler coroutine was spawned
    bool task_done = false;  // and has ended
    bool closed = false;     // nghttp2 has closed the stream, or the connection ended
    // Bound to the handler coroutine's cancellation slot in start. on_stream_close and run emit a
    // terminal cancel on it.
    asio::cancellation_signal cancel;
};

// Wraps one nghttp2 server session. Its static callbacks, reached through the user pointer given
// when the session is created, turn incoming frames into Streams, and read_body feeds response
// chunks back out.
class Http2Session {
  public:
    Http2Session(tcp::socket& socket, const Handler& handler, ConnectionControl& control)
        : socket_(socket),
          handler_(handler),
          control_(control),
          executor_(socket.get_executor()),
          write_wanted_(executor_),
          streams_done_(executor_) {}

    asio::awaitable<void> run(std::string_view initial);

    // Wakes the writer after the stream's body has something new for nghttp2.
    void resume(Stream& stream) {
        if (stream.closed) {
            return;
        }
        if (stream.deferred) {
            stream.deferred = false;
            nghttp2_session_resume_data(session_.get(), stream.id);
        }
        write_wanted_.notify();
    }

  private:
    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                         std::uint8_t flags, void* user);
    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int on_data_chunk_recv(nghttp2_session*, std::uint8_t flags, std::int32_t stream_id,
                                  const std::uint8_t* data, std::size_t len, void* user);
    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                               void* user);
    static ssize_t read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf,
                             std::size_t length, std::uint32_t* data_flags,
                             nghttp2_data_source* source, void* user);

    // Returns the raw Stream pointer set in on_begin_headers, or null for a stream that never
    // began as a request.
    Stream* stream_of(std::int32_t id) {
        return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session_.get(), id));
    }
    void body_finished(Stream& stream) {
        stream.body_done = true;
        stream.body_event.notify();
    }
    void start(const std::shared_ptr<Stream>& stream);
    void forget_if_done(const std::shared_ptr<Stream>& stream);
    asio::awaitable<void> run_stream(std::shared_ptr<Stream> stream);
    bool submit(Stream& stream, const Response& response, bool with_body);
    asio::awaitable<void> read_loop();
    asio::awaitable<void> write_loop();

    tcp::socket& socket_;
    const Handler& handler_;
    ConnectionControl& control_;
    asio::any_io_executor executor_;
    std::unique_ptr<nghttp2_session, SessionDeleter> session_;
    // Owns each Stream; nghttp2 holds only a raw pointer to it as stream user data.
    std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;
    std::size_t running_ = 0;  // handler coroutines not yet ended
    bool ended_ = false;       // the connection is over; nothing may touch the session
    Event write_wanted_;
    Event streams_done_;
    std::string out_;
    std::array<std::uint8_t, 16384> in_;
};

// Waits until the whole body, or an error, has arrived, and only then checks the caller's limit,
// so a body is refused only after it has been received. Meanwhile max_request_body caps what is
// buffered. The body is moved out to the caller.
asio::awaitable<BodyResult> Stream::read_all(std::size_t limit) {
    while (!body_done && !body_error) {
        co_await body_event.wait();
    }
    if (body_error) {
        co_return BodyResult(boost::system::in_place_error, *body_error);
    }
    if (body.size() > limit) {
        co_return BodyResult(boost::system::in_place_error, "body limit exceeded");
    }
    co_return BodyResult(boost::system::in_place_value, std::move(body));
}

// Only the HEADERS that open a request create a Stream. It is registered with nghttp2 as a raw
// pointer and owned by streams_.
int Http2Session::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Http2Session*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
        return 0;
    }
    auto stream = std::make_shared<Stream>(frame->hd.stream_id, self->executor_);
    nghttp2_session_set_stream_user_data(self->session_.get(), stream->id, stream.get());
    self->streams_.emplace(stream->id, std::move(stream));
    return 0;
}

int Http2Session::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                            std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                            std::uint8_t, void* user) {
    auto* self = static_cast<Http2Session*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
        return 0;  // trailers are not kept
    }
    Stream* stream = self->stream_of(frame->hd.stream_id);
    if (stream == nullptr) {
        return 0;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    // Pseudo-headers other than :method and :path, such as :authority and :scheme, are dropped.
    // Ordinary fields are appended in the order they arrive.
    if (n.starts_with(':')) {
        if (n == ":method") {
            stream->head.method = v;
        } else if (n == ":path") {
            stream->head.target = v;
        }
        return 0;
    }
    stream->head.headers.append(n, v);
    return 0;
}

// Runs once a frame is fully received, so the handler starts when all request headers are in,
// before any body. END_STREAM on either HEADERS or DATA completes the body.
int Http2Session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Http2Session*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) {
        return 0;
    }
    Stream* stream = self->stream_of(frame->hd.stream_id);
    if (stream == nullptr) {
        return 0;
    }
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        // at() yields the owning shared_ptr that start needs; on_begin_headers put the stream into
        // streams_.
        self->start(self->streams_.at(stream->id));
    }
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        self->body_finished(*stream);
    }
    return 0;
}

int Http2Session::on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                                     const std::uint8_t* data, std::size_t len, void* user) {
    auto* self = static_cast<Http2Session*>(user);
    Stream* stream = self->stream_of(stream_id);
    // Data is dropped for unknown streams, for streams already over the limit, and for bodies the
    // handler answered without reading.
    if (stream == nullptr || stream->body_error || stream->body_unwanted) {
        return 0;
    }
    // Crossing the limit frees what was buffered and wakes a waiting read_all with the error.
    if (stream->body.size() + len > max_request_body) {
        stream->body_error = "body limit exceeded";
        std::string().swap(stream->body);
        stream->body_event.notify();
        return 0;
    }
    stream->body.append(reinterpret_cast<const char*>(data), len);
    return 0;
}

int Http2Session::on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t,
                                  void* user) {
    auto* self = static_cast<Http2Session*>(user);
    auto it = self->streams_.find(stream_id);
    if (it == self->streams_.end()) {
        return 0;
    }
    // Copied out of the map first, since forget_if_done may erase the entry this iterator points
    // to.
    std::shared_ptr<Stream> stream = it->second;
    stream->closed = true;
    // A client that resets the stream, or a connection that ends, drops the stream's handler
    // wherever it waits.
    stream->cancel.emit(asio::cancellation_type::terminal);
    self->forget_if_done(stream);
    return 0;
}

// Fills one DATA frame from the current chunk. With a 40000-byte chunk and a length of 16384,
// successive calls return 16384, 16384 and 7232 bytes. The last call clears the chunk, then either
// marks EOF in that same frame or wakes run_stream for the next chunk. With no chunk left, it ends
// the stream on eof, resets it on failure, or defers until resume.
ssize_t Http2Session::read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf,
                                std::size_t length, std::uint32_t* data_flags,
                                nghttp2_data_source* source, void*) {
    auto* stream = static_cast<Stream*>(source->ptr);
    if (stream->offset < stream->chunk.size()) {
        std::size_t n = std::min(length, stream->chunk.size() - stream->offset);
        std::memcpy(buf, stream->chunk.data() + stream->offset, n);
        stream->offset += n;
        if (stream->offset == stream->chunk.size()) {
            stream->chunk.clear();
            stream->offset = 0;
            if (stream->eof) {
                *data_flags |= NGHTTP2_DATA_FLAG_EOF;
            } else {
                stream->consumed.notify();
            }
        }
        return static_cast<ssize_t>(n);
    }
    if (stream->eof) {
        *data_flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
    }
    if (stream->failed) {
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
    }
    stream->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
}

// Spawns the handler once per stream. running_ counts live handlers, so run can wait for them
// before the session goes away.
void Http2Session::start(const std::shared_ptr<Stream>& stream) {
    if (stream->started) {
        return;
    }
    stream->started = true;
    ++running_;
    asio::co_spawn(executor_, run_stream(stream),
                   asio::bind_cancellation_slot(
                       stream->cancel.slot(), [this, stream](std::exception_ptr) mutable {
                           // Forget the stream only after the spawn machinery let go of its
                           // cancellation slot.
                           asio::post(executor_, [this, stream = std::move(stream)] {
                               stream->task_done = true;
                               forget_if_done(stream);
                               if (--running_ == 0) {
                                   streams_done_.notify();
                               }
                           });
                       }));
}

void Http2Session::forget_if_done(const std::shared_ptr<Stream>& stream) {
    // Erased only once nghttp2 has closed the stream and no handler still uses it. Callers hold
    // their own shared_ptr, so the Stream outlives the erase for the rest of the call.
    if (stream->closed && (stream->task_done || !stream->started)) {
        streams_.erase(stream->id);
    }
}

// Queues the response HEADERS and, with with_body, a data provider that pulls from the Stream
// through read_body. The name/value entries point into status, length and the response's headers,
// all of which outlive the submit call.
bool Http2Session::submit(Stream& stream, const Response& response, bool with_body) {
    std::string status = std::to_string(response.status);
    std::vector<nghttp2_nv> nva;
    nva.reserve(response.headers.size() + 2);
    auto add = [&nva](std::string_view name, std::string_view value) {
        nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                                 reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                                 name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    };
    add(":status", status);
    for (const auto& [name, value] : response.headers) {
        add(name, value);
    }
    std::string length;
    // Only a buffered body gets a content-length. A streamed body is delimited by its last DATA
    // frame carrying END_STREAM.
    if (!response.stream && !status_has_no_body(response.status)) {
        length = std::to_string(response.body.size());
        add("content-length", length);
    }
    nghttp2_data_provider provider{};
    provider.source.ptr = &stream;
    provider.read_callback = &Http2Session::read_body;
    int rv = nghttp2_submit_response(session_.get(), stream.id, nva.data(), nva.size(),
                                     with_body ? &provider : nullptr);
    // On failure the stream is reset. The writer is woken either way, so that the HEADERS or the
    // RST_STREAM go out.
    if (rv != 0) {
        nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream.id,
                                  NGHTTP2_INTERNAL_ERROR);
    }
    write_wanted_.notify();
    return rv == 0;
}

asio::awaitable<void> Http2Session::run_stream(std::shared_ptr<Stream> stream) {
    if (stream->closed) {
        co_return;
    }
    // The Stream itself is the request's BodyReader, so read_all waits on frames that this session
    // receives.
    Request request{std::move(stream->head), *stream};
    Response response = co_await handler_(request);
    // A reset stream or an ended connection leaves nothing to answer, and the session must not be
    // touched.
    if (stream->closed || ended_) {
        co_return;
    }
    if (!stream->body_done) {
        // Answered without reading the body: whatever else arrives is discarded.
        stream->body_unwanted = true;
        std::string().swap(stream->body);
    }
    const bool forbid_body = forbids_body(request.head.method, response.status);
    if (!response.stream) {
        // nghttp2 asks for the body only after the head has been submitted.
        stream->eof = true;
        // When the body is forbidden, no provider is given and the HEADERS alone end the stream.
        // Otherwise read_body sends chunk and, since eof is set, ends the stream with it.
        submit(*stream, response, !forbid_body);
        stream->chunk = std::move(response.body);
        co_return;
    }
    if (forbid_body) {
        // Pulled before the head goes out: the stream closes with the head.
        co_await drain_body(*response.stream);
        if (!stream->closed && !ended_) {
            submit(*stream, response, false);
        }
        co_return;
    }
    // A failed submit has already reset the stream, so no body is pulled.
    if (!submit(*stream, response, true)) {
        co_return;
    }
    for (;;) {
        BodyItem item = co_await response.stream->next();
        if (stream->closed || ended_) {
            co_return;
        }
        if (auto* chunk = std::get_if<std::string>(&item)) {
            // Empty chunks are skipped. read_body would defer on one and never signal consumed, so
            // the wait below would not return.
            if (chunk->empty()) {
                continue;
            }
            stream->chunk = std::move(*chunk);
            stream->offset = 0;
            resume(*stream);
            // The next chunk is asked for only once nghttp2 has taken this one, which the
            // client's flow-control window and the socket pace.
            co_await stream->consumed.wait();
        } else if (std::holds_alternative<BodyEnd>(item)) {
            // The chunk is empty by now, so the next read_body call ends the stream with EOF.
            stream->eof = true;
            resume(*stream);
            co_return;
        } else {
            // The next read_body call fails, which makes nghttp2 reset the stream.
            stream->failed = true;
            resume(*stream);
            co_return;
        }
    }
}

asio::awaitable<void> Http2Session::read_loop() {
    for (;;) {
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(in_), as_tuple(use_awaitable));
        if (ec) {
            co_return;
        }
        // Callbacks run synchronously inside mem_recv, and it may queue frames such as SETTINGS
        // acknowledgements, so the writer is woken after every read. A read error returns from
        // this loop, which ends the connection through run's ||.
        ssize_t rv = nghttp2_session_mem_recv(session_.get(), in_.data(), n);
        if (rv < 0) {
            // Let the writer send the GOAWAY; it ends the connection afterwards.
            nghttp2_session_terminate_session(session_.get(), NGHTTP2_PROTOCOL_ERROR);
            write_wanted_.notify();
            Event never(executor_);
            co_await never.wait();
        }
        write_wanted_.notify();
    }
}

asio::awaitable<void> Http2Session::write_loop() {
    for (;;) {
        out_.clear();
        for (;;) {
            const std::uint8_t* data = nullptr;
            // Each frame is copied into out_ before the next call, because the returned pointer is
            // only valid until then. A batch closes at 64 KiB or when nothing more is pending.
            ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
            if (n < 0) {
                // A negative result is a session error and ends the connection.
                co_return;
            }
            if (n == 0) {
                break;
            }
            out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
            if (out_.size() >= write_batch) {
                break;
            }
        }
        if (!out_.empty()) {
            auto [ec, n] =
                co_await asio::async_write(socket_, asio::buffer(out_), as_tuple(use_awaitable));
            if (ec) {
                co_return;
            }
            continue;
        }
        // With nothing to send and nothing wanted in either direction, the writer returns and
        // run's || ends the reader too. This happens, for example, after a GOAWAY once every
        // stream has closed.
        if (!nghttp2_session_want_read(session_.get()) &&
            !nghttp2_session_want_write(session_.get())) {
            co_return;
        }
        // Sleeps until a read, a submit, a resume or the drain callback has given nghttp2
        // something new to send.
        co_await write_wanted_.wait();
    }
}

asio::awaitable<void> Http2Session::run(std::string_view initial) {
    nghttp2_session_callbacks* raw_callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&raw_callbacks) != 0) {
        co_return;
    }
    std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter> callbacks(raw_callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks.get(), &on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks.get(), &on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks.get(), &on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks.get(), &on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks.get(), &on_stream_close);

    nghttp2_session* raw_session = nullptr;
    if (nghttp2_session_server_new(&raw_session, callbacks.get(), this) != 0) {
        co_return;
    }
    session_.reset(raw_session);

    std::array<nghttp2_settings_entry, 2> settings{{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_concurrent_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(stream_window)},
    }};
    // Only queued; these frames go out on the writer's first pass.
    nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    // Raises the connection-level receive window to 16 MiB (16777216 bytes), independently of the
    // per-stream setting.
    nghttp2_session_set_local_window_size(session_.get(), NGHTTP2_FLAG_NONE, 0, connection_window);

    // Bytes read from the socket before this session took over are fed first. If nghttp2 rejects
    // them, neither loop runs and the connection ends.
    bool alive = nghttp2_session_mem_recv(session_.get(),
                                          reinterpret_cast<const std::uint8_t*>(initial.data()),
                                          initial.size()) >= 0;
    if (alive) {
        control_.on_drain([this] {
            // No new streams; the open ones complete, then the session wants nothing more.
            nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE,
                                  nghttp2_session_get_last_proc_stream_id(session_.get()),
                                  NGHTTP2_NO_ERROR, nullptr, 0);
            write_wanted_.notify();
        });
        using namespace asio::experimental::awaitable_operators;
        // Whichever loop returns first cancels the other.
        co_await (read_loop() || write_loop());
        control_.on_drain({});
    }

    // Set before cancelling, so a handler that resumes after this point sees ended_ and leaves the
    // session alone.
    ended_ = true;
    for (auto& [id, stream] : streams_) {
        if (!stream->closed) {
            stream->closed = true;
            stream->cancel.emit(asio::cancellation_type::terminal);
        }
    }
    // Completion handlers of the stream coroutines refer to this session, so run, and with it the
    // session, must outlive every one of them.
    while (running_ > 0) {
        co_await streams_done_.wait();
    }
    streams_.clear();
}

}  // namespace

asio::awaitable<void> serve_http2(tcp::socket& socket, std::string_view initial,
                                  const Handler& handler, ConnectionControl& control) {
    // The session lives in this coroutine's frame, so it is destroyed only after run has waited
    // for every stream handler.
    Http2Session session(socket, handler, control);
    co_await session.run(initial);
}

}  // namespace fernmill::http
