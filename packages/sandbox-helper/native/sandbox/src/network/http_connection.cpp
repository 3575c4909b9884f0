#include "network/http_connection.h"

#include <algorithm>
#include <string>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>

#include "network/byte_stream.h"
#include "network/http1_server.h"
#include "network/http2_server.h"
#include "network/request_handler.h"

namespace sandbox {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

enum class Opening { Http2, Http1, Ended };

// Reads until the first bytes either are the HTTP/2 preface or cannot be;
// every byte read stays in `buffer`. A connection that ends (or fails) while
// its first bytes could still be the preface has nothing to serve.
asio::awaitable<Opening> read_opening(tcp::socket& socket, beast::flat_buffer& buffer) {
    for (;;) {
        const std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
        const std::size_t n = std::min(seen.size(), kHttp2Preface.size());
        if (seen.substr(0, n) != kHttp2Preface.substr(0, n)) co_return Opening::Http1;
        if (n == kHttp2Preface.size()) co_return Opening::Http2;
        // The first bytes have mostly arrived by the time the connection is
        // served: tried at once, they cost no wait.
        bool drained = false;
        std::size_t got = 0;
        try {
            got = co_await read_some_ready(socket, buffer.prepare(4096), drained);
        } catch (const boost::system::system_error&) {
            co_return Opening::Ended;
        }
        if (got == 0) co_return Opening::Ended;
        buffer.commit(got);
    }
}

}  // namespace

ConnectionService new_connection_service(ProxyContext context) {
    return [context = std::move(context)](ProxyRequest request) -> asio::awaitable<ProxyResponse> {
        return handle_proxy_request(std::move(request), context);
    };
}

asio::awaitable<void> serve_http_connection(tcp::socket socket, ConnectionService service,
                                            std::shared_ptr<const void> claim) {
    try {
        // A connection that opens with the HTTP/2 preface is served as HTTP/2; the
        // bytes read to tell the two apart are served either way.
        beast::flat_buffer buffer;
        switch (co_await read_opening(socket, buffer)) {
            case Opening::Http2: {
                std::string initial(static_cast<const char*>(buffer.data().data()), buffer.size());
                co_await serve_http2(std::move(socket), std::move(initial), std::move(service), std::move(claim));
                break;
            }
            case Opening::Http1:
                co_await serve_http1(std::move(socket), std::move(buffer), std::move(service), std::move(claim));
                break;
            case Opening::Ended: {
                boost::system::error_code ec;
                socket.close(ec);
                break;
            }
        }
    } catch (...) {
        // A failed connection ends alone and quietly.
    }
}

}  // namespace sandbox
