// SPDX-License-Identifier: MIT
// WebHttp: a strict, incremental reader of HTTP/1.0 and 1.1 requests for the web page's server,
// and the few response heads it writes. It takes bytes as they arrive and bounds everything while
// reading: the head's size, the number of headers and the body however it is sent (Content-Length
// or chunked), so a request past a bound is refused the moment it passes it. Anything a request
// may not carry (a malformed or repeated Content-Length, both framings, a folded header, a bare
// LF, a control byte) is refused rather than guessed at, so no two readers of it can disagree.
// Plain single-threaded code; allocates only within the bounds.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct HttpLimits
{
    std::size_t max_head = 8192;  ///< bytes of request line and headers together
    std::size_t max_headers = 64; ///< header lines
    std::size_t max_body = 4096;  ///< bytes of body, after chunked framing is taken off
};

struct HttpRequest
{
    std::string method;      ///< "GET", "POST", ...
    std::string path;        ///< the target up to '?', as sent (not decoded)
    std::string query;       ///< after '?', as sent
    bool keep_alive = false; ///< the connection may carry another request
    std::vector<std::pair<std::string, std::string>> headers; ///< names in lower case
    std::string body;

    // The value of a header by its lower-case name (each name the reader checks appears once).
    std::optional<std::string_view> header(std::string_view name) const;
    // A query parameter's value, %XX and '+' decoded; nullopt when absent.
    std::optional<std::string> param(std::string_view name) const;
};

class HttpRequestReader
{
  public:
    enum class Status { need_more, done, refused };

    explicit HttpRequestReader(HttpLimits limits = {}) : limits_(limits) {}

    // Takes the next bytes of the connection. Sets `used` to how many belong to this request
    // (the rest start the next one). done: request() is whole; refused: status() says why.
    Status feed(std::string_view bytes, std::size_t& used);
    // Any byte of the current request has arrived.
    bool started() const { return started_; }
    const HttpRequest& request() const { return request_; }
    // The status to answer a refused request with (400, 413, 414, 431, 501, 505) and why.
    int status() const { return status_; }
    const std::string& why() const { return why_; }
    // Ready for the next request on the same connection.
    void reset();

  private:
    enum class Stage {
        head,
        length_body,
        chunk_size,
        chunk_data,
        chunk_end,
        trailers,
        done,
        refused
    };
    Status refuse(int status, std::string why);
    Status parseHead();
    Status feedChunked(std::string_view bytes, std::size_t& used);

    HttpLimits limits_;
    Stage stage_ = Stage::head;
    bool started_ = false;
    std::string line_;          ///< head so far, or the current chunk-size/trailer line
    std::size_t remaining_ = 0; ///< bytes of body (or of the current chunk) still to come
    std::size_t trailer_bytes_ = 0;
    HttpRequest request_;
    int status_ = 0;
    std::string why_;
};

// The reason phrase of the statuses this server answers with.
std::string_view httpReason(int status);

// A whole response with a body of known length. close: the server closes after it.
std::string httpResponse(int status,
                         std::string_view content_type,
                         std::string_view body,
                         bool close,
                         std::string_view extra_headers = {});
