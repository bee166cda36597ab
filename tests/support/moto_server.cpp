#include "support/moto_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "daemon/notes/s3_client.hpp"
#include "daemon/notes/s3_signing.hpp"
#include "support/test_child.hpp"
#include "support/test_support.hpp"
#include "util/http.hpp"
#include "util/sha256.hpp"

namespace velk::test {

namespace {

bool port_open(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

std::string amz_now() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

}  // namespace

std::optional<std::filesystem::path> MotoServer::program() {
    namespace fs = std::filesystem;
    if (const char* p = std::getenv("VELK_MOTO_SERVER"); p && *p && fs::exists(p)) return fs::path(p);
    if (fs::exists("/root/.pyenv/shims/moto_server")) return fs::path("/root/.pyenv/shims/moto_server");
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest = path;
        while (!rest.empty()) {
            auto colon = rest.find(':');
            fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / "moto_server";
            if (fs::exists(candidate)) return candidate;
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    return std::nullopt;
}

MotoServer::MotoServer(Signatures signatures) {
    auto prog = program();
    if (!prog) throw std::runtime_error("moto_server not installed");
    port_ = free_loopback_port();
    std::string port = std::to_string(port_);
    pid_ = fork_test_child([&] {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (signatures == Signatures::checked)
            ::setenv("INITIAL_NO_AUTH_ACTION_COUNT", "3", 1);
        else
            ::unsetenv("INITIAL_NO_AUTH_ACTION_COUNT");
        ::setpgid(0, 0);
        ::execl(prog->c_str(), prog->c_str(), "-H", "127.0.0.1", "-p", port.c_str(), static_cast<char*>(nullptr));
    });
    if (!wait_until([&] { return port_open(port_); }, std::chrono::seconds(120))) {
        throw std::runtime_error("moto_server did not start");
    }
    if (signatures == Signatures::unchecked) {
        access_key_ = "unchecked";
        secret_key_ = "unchecked";
        return;
    }
    // The first three calls go unauthenticated: make a user that may do everything, and its key.
    iam_call("Action=CreateUser&UserName=velk&Version=2010-05-08");
    iam_call("Action=PutUserPolicy&UserName=velk&PolicyName=all&Version=2010-05-08&PolicyDocument=" +
             notes::s3::uri_encode(
                 R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":"*","Resource":"*"}]})", false));
    auto reply = iam_call("Action=CreateAccessKey&UserName=velk&Version=2010-05-08");
    pugi::xml_document doc;
    doc.load_string(reply.c_str());
    auto key = doc.select_node("//AccessKey").node();
    access_key_ = key.child_value("AccessKeyId");
    secret_key_ = key.child_value("SecretAccessKey");
    if (access_key_.empty() || secret_key_.empty()) throw std::runtime_error("moto gave no access key: " + reply);
}

MotoServer::~MotoServer() {
    if (pid_ > 0) {
        ::kill(-pid_, SIGTERM);
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

std::string MotoServer::iam_call(const std::string& body) const {
    notes::s3::SigningInput in;
    in.method = "POST";
    in.canonical_uri = "/";
    in.payload_hash = sha256_hex(body);
    in.amz_date = amz_now();
    in.region = "us-east-1";
    in.service = "iam";
    std::string host = "127.0.0.1:" + std::to_string(port_);
    in.headers = {{"host", host},
                  {"content-type", "application/x-www-form-urlencoded; charset=utf-8"},
                  {"x-amz-date", in.amz_date}};
    http::Request req;
    req.method = "POST";
    req.url = endpoint() + "/";
    req.body = body;
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
                   {"x-amz-date", in.amz_date},
                   {"Authorization", notes::s3::authorization_header(in, {"bootstrap", "bootstrap", ""})}};
    auto resp = http::build_http_client().build().send(req);
    if (resp.status >= 300) throw std::runtime_error("IAM call failed: " + resp.body);
    return resp.body;
}

void MotoServer::create_bucket(const std::string& bucket) const {
    notes::s3::SigningInput in;
    in.method = "PUT";
    in.canonical_uri = "/" + bucket;
    in.payload_hash = sha256_hex("");
    in.amz_date = amz_now();
    in.region = "us-east-1";
    std::string host = "127.0.0.1:" + std::to_string(port_);
    in.headers = {{"host", host}, {"x-amz-content-sha256", in.payload_hash}, {"x-amz-date", in.amz_date}};
    http::Request req;
    req.method = "PUT";
    req.url = endpoint() + in.canonical_uri;
    req.headers = {{"x-amz-content-sha256", in.payload_hash},
                   {"x-amz-date", in.amz_date},
                   {"Authorization", notes::s3::authorization_header(in, {access_key_, secret_key_, ""})},
                   {"Content-Type", ""}};
    auto resp = http::build_http_client().build().send(req);
    if (resp.status >= 300) throw std::runtime_error("create bucket failed: " + resp.body);
}

}  // namespace velk::test
