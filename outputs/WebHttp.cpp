// SPDX-License-Identifier: MIT
#include "WebHttp.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace {

// Reads HTTP requests from a connection piece by piece and formats the answers.
// HttpRequestReader::feed gathers the head in line_ up to the blank line, parseHead checks it and
// picks the framing, and the body then goes into request_ by its length or through feedChunked.
// stage_ keeps the position between calls, so the input may be cut anywhere. The first fault goes
// through refuse and holds until reset. A caller reads request() once feed says done, and calls
// reset before the next request.
bool isTokenChar(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) != 0 ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A header value may hold visible bytes, spaces, tabs and bytes above 0x7f, nothing else.
bool isValueByte(char c)
{
    // Read as unsigned, since a plain char may be negative and bytes from 0x80 up would then fail
    // the 0x20 test.
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7f);
}

// Works on a copy, so the caller's text is untouched. The lambda takes unsigned char because
// std::tolower is undefined for negative values other than EOF.
std::string lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Returns a view into the same text, so the result lives no longer than what it was cut from. Text
// made only of blanks comes back empty.
std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// Gives 0 to 15, or -1 for any other character, which is how percentDecoded tells an escape from a
// plain '%'.
int hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Decodes in one pass and has no failure: a cut or malformed escape is copied as it stands, so
// "5%" and "%zz" stay unchanged. Decoded bytes are not looked at again, so "%2541" becomes "%41"
// and not "A".
std::string percentDecoded(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
                   hexValue(text[i + 2]) >= 0) {
            // "%4a" gives 4 * 16 + 10 = 74, the letter J.
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            // Skips the two digits; the loop's own ++i steps over the '%'.
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace

// Matches exactly against names stored in lower case, so a name passed with capitals finds
// nothing. When a name repeats, the first one wins. The view points into headers and ends with
// them.
std::optional<std::string_view> HttpRequest::header(std::string_view name) const
{
    for (const auto& [n, v] : headers) {
        if (n == name) {
            return std::string_view(v);
        }
    }
    return std::nullopt;
}

// Returns the first pair whose name matches. "a&b=1" gives an empty string for "a", which is not
// the same as nullopt for a name that is absent.
std::optional<std::string> HttpRequest::param(std::string_view name) const
{
    std::string_view rest = query;
    while (!rest.empty()) {
        const std::size_t amp = rest.find('&');
        // With no '&' left, amp is npos and substr takes all of the rest.
        const std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        const std::size_t eq = pair.find('=');
        // Splitting comes before decoding, so an escaped '&' or '=' stays inside its name or
        // value.
        if (percentDecoded(pair.substr(0, eq)) == name) {
            return eq == std::string_view::npos ? std::string()
                                                : percentDecoded(pair.substr(eq + 1));
        }
    }
    return std::nullopt;
}

// Puts back every field except limits_. Views taken from the request's strings must not be used
// after this.
void HttpRequestReader::reset()
{
    stage_ = Stage::head;
    started_ = false;
    line_.clear();
    remaining_ = 0;
    trailer_bytes_ = 0;
    request_ = HttpRequest{};
    status_ = 0;
    why_.clear();
}

// The stage stays refused, so later calls of feed return refused at once, with used at 0, until
// reset.
HttpRequestReader::Status HttpRequestReader::refuse(int status, std::string why)
{
    stage_ = Stage::refused;
    status_ = status;
    why_ = std::move(why);
    return Status::refused;
}

// Runs the stage it is in; a finished or refused request takes no more bytes. An empty call leaves
// started_ alone, which lets the server tell an idle connection from a request that is partly
// here.
HttpRequestReader::Status HttpRequestReader::feed(std::string_view bytes, std::size_t& used)
{
    used = 0;
    if (stage_ == Stage::refused) {
        return Status::refused;
    }
    if (stage_ == Stage::done) {
        return Status::done;
    }
    if (!bytes.empty()) {
        started_ = true;
    }
    if (stage_ == Stage::head) {
        // Look for the blank line from where the last search could have missed it.
        const std::size_t from = line_.size() > 3 ? line_.size() - 3 : 0;
        // line_ is no longer than max_head between calls, so this does not wrap. One byte more
        // than fits is copied, enough to show that the head is too long: with 8192 allowed and
        // 8000 held, at most 193 are added.
        const std::size_t room = limits_.max_head - line_.size();
        line_.append(bytes.substr(0, std::min(bytes.size(), room + 1)));
        const std::size_t end = line_.find("\r\n\r\n", from);
        if (end == std::string::npos || end + 4 > limits_.max_head) {
            if (line_.size() <= limits_.max_head) {
                used = bytes.size();
                return Status::need_more;
            }
            // No CRLF in all these bytes means the request line itself never ended, hence 414;
            // otherwise the headers take up the room.
            return line_.find("\r\n") == std::string::npos
                       ? refuse(414, "the request line is longer than this server takes")
                       : refuse(431, "the request's headers are longer than this server takes");
        }
        // The end of the head less what line_ held before this call. With 30 bytes held and the
        // blank line found at 28, the head ends at 32 and used is 2.
        used = end + 4 - (line_.size() - std::min(bytes.size(), room + 1));
        line_.resize(end + 2); // keep the last header's CRLF, drop the blank line
        if (const Status s = parseHead(); s != Status::need_more) {
            return s;
        }
        // The body may start in the same bytes. parseHead has moved the stage past head, so this
        // goes only one level deep.
        std::size_t more = 0;
        const Status s = feed(bytes.substr(used), more);
        used += more;
        return s;
    }
    if (stage_ == Stage::length_body) {
        // Bytes beyond the body are left to the caller, who sees them through used.
        const std::size_t take = std::min(remaining_, bytes.size());
        request_.body.append(bytes.substr(0, take));
        remaining_ -= take;
        used = take;
        if (remaining_ == 0) {
            stage_ = Stage::done;
            return Status::done;
        }
        return Status::need_more;
    }
    return feedChunked(bytes, used);
}

// Splits line_ into views, checks them, copies what is kept into request_ and sets the next stage.
// The views point into line_, so it is cleared only once they are done with. Returns need_more
// when a body follows and done when none does.
HttpRequestReader::Status HttpRequestReader::parseHead()
{
    std::string_view head = line_;
    std::vector<std::string_view> lines;
    while (!head.empty()) {
        const std::size_t crlf = head.find("\r\n");
        const std::string_view l = head.substr(0, crlf);
        // The text was cut at CRLF, so a CR or LF still inside a line stood alone.
        if (l.find('\n') != std::string_view::npos || l.find('\r') != std::string_view::npos) {
            return refuse(400, "a line of the request ends without CRLF");
        }
        lines.push_back(l);
        // feed leaves a CRLF at the end of line_, so crlf is not npos here.
        head.remove_prefix(crlf + 2);
    }
    if (lines.empty()) {
        return refuse(400, "the request is empty");
    }
    // The request line: METHOD SP /target SP HTTP/1.x
    const std::string_view first = lines.front();
    const std::size_t sp1 = first.find(' ');
    // Passes npos on, because a search from npos + 1 would start again at 0. Exactly two spaces
    // are accepted; a third, even at the end, is refused.
    const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : first.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || first.find(' ', sp2 + 1) != std::string_view::npos) {
        return refuse(400, "the request line is not METHOD /PATH HTTP/1.1");
    }
    const std::string_view method = first.substr(0, sp1);
    const std::string_view target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = first.substr(sp2 + 1);
    if (method.empty() || method.size() > 16 ||
        !std::all_of(method.begin(), method.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
        return refuse(400, "the request's method is not a word in capitals");
    }
    // Only the path form is taken: a full URL or "*" is refused, and spaces and bytes above 0x7e
    // have to come percent-encoded.
    if (target.empty() || target.front() != '/' ||
        !std::all_of(target.begin(), target.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u > 0x20 && u < 0x7f;
        })) {
        return refuse(400, "the request's target is not a path starting with /");
    }
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        return version.starts_with("HTTP/") ? refuse(505, "this server speaks HTTP/1.1")
                                            : refuse(400, "the request line has no HTTP version");
    }
    request_.method = std::string(method);
    const std::size_t q = target.find('?');
    request_.path = std::string(target.substr(0, q));
    request_.query =
        q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));

    // The request line is the first entry and does not count as a header.
    if (lines.size() - 1 > limits_.max_headers) {
        return refuse(431, "the request has more headers than this server takes");
    }
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view l = lines[i];
        const std::size_t colon = l.find(':');
        // "Host : x" fails for the space before its colon, and a line that starts with a blank, as
        // a folded one does, fails in the same test.
        if (colon == 0 || colon == std::string_view::npos ||
            !std::all_of(l.begin(), l.begin() + static_cast<std::ptrdiff_t>(colon), isTokenChar)) {
            return refuse(400, "a header line is not NAME: VALUE (folded lines are refused)");
        }
        const std::string_view value = trim(l.substr(colon + 1));
        if (!std::all_of(value.begin(), value.end(), isValueByte)) {
            return refuse(400, "a header's value holds a control byte");
        }
        request_.headers.emplace_back(lower(l.substr(0, colon)), std::string(value));
    }
    // Each header the framing or the checks read must appear once, or two readers could take
    // different ones.
    for (const std::string_view once :
         {"content-length", "transfer-encoding", "host", "origin", "x-velm-token"}) {
        // Names were lowered when stored, so spellings that differ only in case count together.
        const auto n = std::count_if(request_.headers.begin(), request_.headers.end(),
                                     [once](const auto& h) { return h.first == once; });
        if (n > 1) {
            return refuse(400, fmt::format("the request has more than one {} header", once));
        }
    }
    const bool http11 = version == "HTTP/1.1";
    if (http11 && !request_.header("host")) {
        return refuse(400, "an HTTP/1.1 request needs a Host header");
    }
    const std::string connection = lower(request_.header("connection").value_or(""));
    // HTTP/1.1 stays open unless told to close; HTTP/1.0 closes unless asked to stay open.
    request_.keep_alive = http11 ? connection.find("close") == std::string::npos
                                 : connection.find("keep-alive") != std::string::npos;

    const auto length = request_.header("content-length");
    const auto coding = request_.header("transfer-encoding");
    if (length && coding) {
        return refuse(400, "the request has both Content-Length and Transfer-Encoding");
    }
    if (coding) {
        // Compared as a whole, so a list such as "gzip, chunked" is refused too.
        if (lower(*coding) != "chunked" || !http11) {
            return refuse(501, "the only transfer coding taken is chunked, in HTTP/1.1");
        }
        stage_ = Stage::chunk_size;
        line_.clear();
        return Status::need_more;
    }
    std::size_t bytes = 0;
    if (length) {
        const std::string_view v = *length;
        const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), bytes);
        // from_chars stops at the first character it cannot use, so end must reach the end of the
        // text: "12a" fails. Eighteen digits fit a 64-bit size.
        if (v.empty() || v.size() > 18 || ec != std::errc() || end != v.data() + v.size() ||
            !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return refuse(400, "the request's Content-Length is not a number");
        }
        if (bytes > limits_.max_body) {
            return refuse(413, "the request's body is larger than this server takes");
        }
    }
    line_.clear();
    remaining_ = bytes;
    // With no framing header, or a length of 0, the request is done with its head.
    stage_ = bytes == 0 ? Stage::done : Stage::length_body;
    return stage_ == Stage::done ? Status::done : Status::need_more;
}

// Goes from chunk_size to chunk_data to chunk_end and round again, until a size of 0 leads to the
// trailers and their blank line. Data is taken in blocks and lines byte by byte, so a call may end
// between any two bytes. "3\r\nabc\r\n0\r\n\r\n" gives the body "abc".
HttpRequestReader::Status HttpRequestReader::feedChunked(std::string_view bytes, std::size_t& used)
{
    // A chunk-size line or a trailer line is short; more than this is not a request of ours.
    constexpr std::size_t max_line = 256;
    constexpr std::size_t max_trailers = 1024;
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (stage_ == Stage::chunk_data) {
            const std::size_t take = std::min(remaining_, bytes.size() - at);
            request_.body.append(bytes.substr(at, take));
            remaining_ -= take;
            at += take;
            if (remaining_ == 0) {
                stage_ = Stage::chunk_end;
            }
            continue;
        }
        // The other stages read lines.
        const char c = bytes[at++];
        line_ += c;
        // Trailers are counted and dropped, not added to the headers. line_ is cleared after each
        // line, so only this total bounds many short ones.
        if (stage_ == Stage::trailers) {
            ++trailer_bytes_;
        }
        if (line_.size() > max_line || trailer_bytes_ > max_trailers) {
            used = at;
            return refuse(400, "a line of the chunked body is too long");
        }
        if (c != '\n') {
            continue;
        }
        if (line_.size() < 2 || line_[line_.size() - 2] != '\r') {
            used = at;
            return refuse(400, "a line of the chunked body ends without CRLF");
        }
        const std::string_view l = std::string_view(line_).substr(0, line_.size() - 2);
        if (stage_ == Stage::chunk_end) {
            // The CRLF must follow the data at once; anything before it is data the size did not
            // announce.
            if (!l.empty()) {
                used = at;
                return refuse(400, "a chunk is longer than its size says");
            }
            stage_ = Stage::chunk_size;
        } else if (stage_ == Stage::chunk_size) {
            // Extensions after ';' are ignored: "1a;x=y" reads as 1a, which is 26 bytes.
            const std::string_view size_text = trim(l.substr(0, l.find(';')));
            std::size_t size = 0;
            const auto [end, ec] =
                std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
            if (size_text.empty() || size_text.size() > 16 || ec != std::errc() ||
                end != size_text.data() + size_text.size()) {
                used = at;
                return refuse(400, "a chunk's size is not a hexadecimal number");
            }
            // Counted as the size is read, before its bytes arrive.
            if (size > limits_.max_body - request_.body.size()) {
                used = at;
                return refuse(413, "the request's body is larger than this server takes");
            }
            // This and the body so far come to at most max_body, so the subtraction in the check
            // above does not wrap at the next chunk.
            remaining_ = size;
            stage_ = size == 0 ? Stage::trailers : Stage::chunk_data;
        } else if (l.empty()) { // the blank line after the trailers
            line_.clear();
            used = at;
            stage_ = Stage::done;
            return Status::done;
        }
        line_.clear();
    }
    used = at;
    return Status::need_more;
}

// An unlisted status gets "Error", so a status newly used by the server needs its own case here.
std::string_view httpReason(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 413:
        return "Content Too Large";
    case 414:
        return "URI Too Long";
    case 431:
        return "Request Header Fields Too Large";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    case 505:
        return "HTTP Version Not Supported";
    default:
        return "Error";
    }
}

// The length is taken from body, so head and body agree. Each extra header must bring its own
// CRLF, because the text goes in just before the optional Connection line and the blank line.
// Nothing is escaped, so a stray CR or LF in a value would change the head.
std::string httpResponse(int status,
                         std::string_view content_type,
                         std::string_view body,
                         bool close,
                         std::string_view extra_headers)
{
    return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n"
                       "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n{}{}\r\n{}",
                       status, httpReason(status), content_type, body.size(), extra_headers,
                       close ? "Connection: close\r\n" : "", body);
}
