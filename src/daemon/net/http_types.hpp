#pragma once
// Transport-neutral HTTP request and response, as handlers see them (no Beast here).
#include <boost/asio/ip/tcp.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::net {

struct HttpRequest {
    std::string method;  // "GET", "HEAD", …
    std::string target;  // path and query as sent
    std::string path;
    std::string query;                                         // without the '?'
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;
    boost::asio::ip::tcp::endpoint peer;
    boost::asio::ip::tcp::endpoint local;       // this daemon's end of the connection
    std::map<std::string, std::string> params;  // path parameters of the matched route

    // The first header of that (lower-case) name.
    std::optional<std::string_view> header(std::string_view lower_name) const;
    // The value of a query parameter (percent-decoded), when present.
    std::optional<std::string> query_param(std::string_view name) const;
};

struct HttpResponse {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    static HttpResponse text(unsigned status, std::string body, std::string content_type = "text/plain; charset=utf-8");
    static HttpResponse json(unsigned status, std::string body);
    static HttpResponse empty(unsigned status);
    HttpResponse& with_header(std::string name, std::string value);
};

}  // namespace velk::net
