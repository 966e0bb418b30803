// The HTTP side of serve (Boost.Beast over Asio): who may ask, what they
// may ask, and the bounds that keep a slow or hostile client from holding
// the server. Everything a request may read is answered by the Gallery;
// the page's own files are built in (page_assets.h).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "serve/gallery.h"

namespace velmoth_tool {

struct ServerSettings {
    std::string bind = "127.0.0.1";
    uint16_t port = 0;                     // 0: a free one
    std::vector<std::string> allow_hosts;  // Host names taken beside the loopback ones
    std::string token;                     // the URL's secret, then the cookie's
};

// Binds, prints the URL to open on standard output, and serves until
// SIGINT or SIGTERM. False with `why` when the address cannot be had.
bool Serve(Gallery& gallery, const ServerSettings& settings, std::string* why);

// Whether `text` is an IPv4 or IPv6 address, as --bind takes.
bool IsIpAddress(const std::string& text);

// The Host header values a server on `bind`:`port` answers: the loopback
// names, the bind address, and `allow_hosts`, each with the port.
std::vector<std::string> AllowedHosts(const std::string& bind, uint16_t port,
                                      const std::vector<std::string>& allow_hosts);

}  // namespace velmoth_tool
