#include "serve/http_server.h"

#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "serve/page_assets.h"
#include "serve/random_token.h"
#include "serve/web_text.h"

namespace velmoth_tool {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// The bounds on what one client may hold: a request's header, the time to
// send it (a whole request, or the next on a kept connection), the time a
// response may stall, and connections at once (later ones wait in the
// system's queue for a free one, rather than fail).
constexpr size_t kHeaderLimit = 16 * 1024;
constexpr auto kRequestTime = std::chrono::seconds(10);
constexpr auto kWriteStall = std::chrono::seconds(30);
constexpr int kMaxConnections = 64;

// The page's scripts are its own files; nothing inline, nothing from
// elsewhere, no frames, no forms.
const char kPolicy[] =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'none'";

std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
    return text;
}

// The value of cookie `name` in a Cookie header; empty when absent.
std::string CookieValue(const std::string& header, const std::string& name) {
    for (size_t at = 0; at < header.size();) {
        size_t end = header.find(';', at);
        if (end == std::string::npos) end = header.size();
        std::string pair = header.substr(at, end - at);
        const size_t first = pair.find_first_not_of(' ');
        pair = first == std::string::npos ? std::string() : pair.substr(first);
        const size_t eq = pair.find('=');
        if (eq != std::string::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
        at = end + 1;
    }
    return std::string();
}

class Server;

// One connection: requests read and answered in turn, on its own strand.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, Server& server) : stream_(std::move(socket)), server_(server) {}
    ~Session();
    void Start() { ReadRequest(); }

private:
    using Response = http::response<http::span_body<const char>>;

    void ReadRequest();
    void OnRead(beast::error_code error);
    void Send(Reply reply, bool head, bool keep_alive);
    void WriteSome();
    void Close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.close();
    }

    beast::tcp_stream stream_;
    Server& server_;
    beast::flat_buffer buffer_{kHeaderLimit};
    std::optional<http::request_parser<http::empty_body>> parser_;
    Reply reply_;  // holds the body and the memory it counts until sent
    std::optional<Response> response_;
    std::optional<http::serializer<false, http::span_body<const char>>> serializer_;
};

class Server {
public:
    Server(Gallery& gallery, const ServerSettings& settings)
        : gallery_(gallery), settings_(settings), acceptor_(net::make_strand(context_)) {}

    bool Listen(std::string* why);
    // Serves until SIGINT or SIGTERM; `ready` runs once those are taken.
    void Run(const std::function<void()>& ready);
    uint16_t port() const { return port_; }

    // The reply to a request let through the checks.
    Reply Answer(const http::request<http::empty_body>& request);
    void Ended();

private:
    void Accept();

    Gallery& gallery_;
    const ServerSettings settings_;
    net::io_context context_;
    tcp::acceptor acceptor_;
    uint16_t port_ = 0;
    std::vector<std::string> hosts_;
    std::string cookie_name_;
    std::mutex mutex_;
    int connections_ = 0;
    bool accepting_ = false;
};

Session::~Session() { server_.Ended(); }

void Session::ReadRequest() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(0);
    stream_.expires_after(kRequestTime);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code error, size_t) { self->OnRead(error); });
}

void Session::OnRead(beast::error_code error) {
    // A client gone, too slow or sending too much gets nothing more.
    if (error) return Close();
    const http::request<http::empty_body>& request = parser_->get();
    const bool head = request.method() == http::verb::head;
    Reply reply;
    try {
        reply = server_.Answer(request);
    } catch (const std::bad_alloc&) {
        // One request too large for the memory left fails alone: the
        // server and its other requests go on.
        reply = TextReply(503, "out of memory: the answer does not fit in the memory left; try again");
    }
    Send(std::move(reply), head, request.keep_alive());
}

void Session::Send(Reply reply, bool head, bool keep_alive) {
    reply_ = std::move(reply);
    if (!reply_.body) reply_.body = std::make_shared<const std::string>();
    response_.emplace();
    Response& response = *response_;
    response.version(11);
    response.result(static_cast<unsigned>(reply_.status));
    response.set(http::field::content_type, reply_.content_type);
    response.set("Content-Security-Policy", kPolicy);
    response.set("X-Content-Type-Options", "nosniff");
    response.set("Referrer-Policy", "no-referrer");
    response.set("X-Frame-Options", "DENY");
    response.set("Cross-Origin-Resource-Policy", "same-origin");
    response.set(http::field::cache_control, "no-store");
    for (const auto& header : reply_.headers) response.set(header.first, header.second);
    response.keep_alive(keep_alive);
    response.content_length(reply_.body->size());
    response.body() = head
                          ? http::span_body<const char>::value_type()
                          : http::span_body<const char>::value_type(reply_.body->data(), reply_.body->size());
    serializer_.emplace(response);
    WriteSome();
}

void Session::WriteSome() {
    // Each piece must go within the stall bound; a client that stops
    // reading or goes away is closed, and what it held is freed.
    stream_.expires_after(kWriteStall);
    http::async_write_some(stream_, *serializer_,
                           [self = shared_from_this()](beast::error_code error, size_t) {
                               if (error) return self->Close();
                               if (!self->serializer_->is_done()) return self->WriteSome();
                               const bool keep = self->response_->keep_alive();
                               self->serializer_.reset();
                               self->response_.reset();
                               self->reply_ = Reply();
                               if (!keep) return self->Close();
                               self->ReadRequest();
                           });
}

bool Server::Listen(std::string* why) {
    beast::error_code error;
    const net::ip::address address = net::ip::make_address(settings_.bind, error);
    if (error) {
        *why = "'" + settings_.bind + "' is not an IP address";
        return false;
    }
    const tcp::endpoint endpoint(address, settings_.port);
    acceptor_.open(endpoint.protocol(), error);
    if (!error) acceptor_.set_option(net::socket_base::reuse_address(true), error);
    if (!error) acceptor_.bind(endpoint, error);
    if (!error) acceptor_.listen(net::socket_base::max_listen_connections, error);
    if (error) {
        *why = "cannot listen on " + settings_.bind + " port " + std::to_string(settings_.port) + ": " +
               error.message();
        return false;
    }
    port_ = acceptor_.local_endpoint().port();
    hosts_ = AllowedHosts(settings_.bind, port_, settings_.allow_hosts);
    // Cookies are kept by host, not by port: each server its own name.
    cookie_name_ = "velmoth_" + std::to_string(port_);
    return true;
}

void Server::Accept() {
    acceptor_.async_accept(net::make_strand(context_), [this](beast::error_code error, tcp::socket socket) {
        if (error == net::error::operation_aborted) return;
        if (!error) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++connections_;
            }
            std::make_shared<Session>(std::move(socket), *this)->Start();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        accepting_ = connections_ < kMaxConnections;
        if (accepting_) Accept();
    });
}

void Server::Ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    --connections_;
    if (!accepting_ && connections_ < kMaxConnections) {
        accepting_ = true;
        net::post(acceptor_.get_executor(), [this] { Accept(); });
    }
}

Reply Server::Answer(const http::request<http::empty_body>& request) {
    // DNS rebinding: a page of another site whose name now points here
    // sends its own name.
    const std::string host = Lower(std::string(request[http::field::host]));
    if (std::find(hosts_.begin(), hosts_.end(), host) == hosts_.end())
        return TextReply(403, "forbidden: this server answers to other Host names");
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
        Reply reply = TextReply(405, "only GET and HEAD are answered");
        reply.headers.emplace_back("Allow", "GET, HEAD");
        return reply;
    }
    const std::string target(request.target());
    const std::string path = TargetPath(target);
    const std::string given = QueryValue(target, "token");
    if (!given.empty()) {
        if (!SameSecret(given, settings_.token)) return TextReply(403, "forbidden: wrong token");
        // The token leaves the address bar and every Referer: the cookie
        // carries it from here on, sent by this site's own pages alone.
        Reply reply = TextReply(303, "see " + path);
        reply.headers.emplace_back("Location", path);
        reply.headers.emplace_back(
            "Set-Cookie", cookie_name_ + "=" + settings_.token + "; Path=/; HttpOnly; SameSite=Strict");
        return reply;
    }
    if (!SameSecret(CookieValue(std::string(request[http::field::cookie]), cookie_name_), settings_.token))
        return TextReply(403, "forbidden: open the address velmoth serve printed, with its token");
    for (size_t i = 0; i < kPageAssetCount; ++i)
        if (path == kPageAssets[i].path) {
            Reply reply;
            reply.content_type = kPageAssets[i].content_type;
            reply.body = std::make_shared<const std::string>(
                reinterpret_cast<const char*>(kPageAssets[i].data), kPageAssets[i].size);
            return reply;
        }
    Reply reply = gallery_.Get(path);
    if (!reply.body) return TextReply(404, "not found");
    return reply;
}

void Server::Run(const std::function<void()>& ready) {
    net::signal_set signals(context_, SIGINT, SIGTERM);
    signals.async_wait([this](beast::error_code, int) { context_.stop(); });
    // The address is told only once an interrupt ends serving cleanly.
    ready();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        accepting_ = true;
    }
    net::post(acceptor_.get_executor(), [this] { Accept(); });
    // Thumbnails are scaled and PNGs made on these threads too; the
    // module's calls take its own lock, one at a time.
    const unsigned threads = std::max(4u, std::min(16u, std::thread::hardware_concurrency()));
    std::vector<std::thread> pool;
    // Fewer threads where no more can be made: this one serves in any case.
    try {
        for (unsigned i = 1; i < threads; ++i) pool.emplace_back([this] { context_.run(); });
    } catch (const std::system_error&) {}
    context_.run();
    for (std::thread& thread : pool) thread.join();
}

}  // namespace

bool IsIpAddress(const std::string& text) {
    beast::error_code error;
    net::ip::make_address(text, error);
    return !error;
}

std::vector<std::string> AllowedHosts(const std::string& bind, uint16_t port,
                                      const std::vector<std::string>& allow_hosts) {
    const std::string p = ":" + std::to_string(port);
    std::vector<std::string> hosts = {"127.0.0.1" + p, "localhost" + p, "[::1]" + p};
    hosts.push_back((bind.find(':') != std::string::npos ? "[" + Lower(bind) + "]" : Lower(bind)) + p);
    for (const std::string& name : allow_hosts) {
        hosts.push_back(Lower(name) + p);
        // A name given with its port stands as it is.
        if (name.find(':') != std::string::npos) hosts.push_back(Lower(name));
    }
    return hosts;
}

bool Serve(Gallery& gallery, const ServerSettings& settings, std::string* why) {
    Server server(gallery, settings);
    if (!server.Listen(why)) return false;
    std::string shown = settings.bind;
    if (shown == "0.0.0.0") shown = "127.0.0.1";
    if (shown == "::") shown = "::1";
    if (shown.find(':') != std::string::npos) shown = "[" + shown + "]";
    server.Run([&] {
        printf("velmoth: serving %zu entr%s of %zu archive%s; open http://%s:%u/?token=%s (Ctrl-C stops)\n",
               gallery.entry_count(), gallery.entry_count() == 1 ? "y" : "ies", gallery.archive_count(),
               gallery.archive_count() == 1 ? "" : "s", shown.c_str(), static_cast<unsigned>(server.port()),
               settings.token.c_str());
        fflush(stdout);
    });
    return true;
}

}  // namespace velmoth_tool
