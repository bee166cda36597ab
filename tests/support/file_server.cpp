#include "support/file_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace velk::test {

FileServer::FileServer(int port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
        throw std::runtime_error("file server: cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

FileServer::~FileServer() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
}

void FileServer::put(const std::string& path, std::string body, std::string status) {
    std::lock_guard lock(mutex_);
    files_[path] = {std::move(status), std::move(body), {}};
}

void FileServer::redirect(const std::string& path, std::string location) {
    std::lock_guard lock(mutex_);
    files_[path] = {"302 Found", {}, std::move(location)};
}

std::string FileServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> FileServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> FileServer::authorizations() const {
    std::lock_guard lock(mutex_);
    return authorizations_;
}

void FileServer::serve() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            head.append(buf, static_cast<std::size_t>(n));
        }
        std::string line = head.substr(0, head.find("\r\n"));
        std::string path;
        if (auto sp = line.find(' '); sp != std::string::npos)
            path = line.substr(sp + 1, line.find(' ', sp + 1) - sp - 1);
        std::string response;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(line);
            std::string lower = head;
            for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (auto a = lower.find("\r\nauthorization: "); a != std::string::npos) {
                auto begin = a + 17;
                authorizations_.push_back(head.substr(begin, head.find("\r\n", begin) - begin));
            }
            auto it = files_.find(path);
            if (it == files_.end()) {
                response = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            } else {
                const auto& [status, body, location] = it->second;
                response = "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                           (location.empty() ? "" : "\r\nLocation: " + location) + "\r\nConnection: close\r\n\r\n" +
                           body;
            }
        }
        std::size_t sent = 0;
        while (sent < response.size()) {
            ssize_t n = ::send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
        ::close(fd);
    }
}

}  // namespace velk::test
