#include "http_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

TestHttpServer::TestHttpServer() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) std::abort();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) std::abort();
  if (::listen(listenFd_, 16) != 0) std::abort();
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr *>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { run(); });
}

TestHttpServer::~TestHttpServer() {
  stop_ = true;
  thread_.join();
  for (int fd : hung_) ::close(fd);
  ::close(listenFd_);
}

void TestHttpServer::set(const std::string &path, Answer answer) {
  std::lock_guard<std::mutex> g(lock_);
  answers_[path] = std::move(answer);
}

std::string TestHttpServer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

int TestHttpServer::connectionCount() const { return connections_; }

int TestHttpServer::requestCount() const {
  std::lock_guard<std::mutex> g(lock_);
  return int(paths_.size());
}

std::vector<std::string> TestHttpServer::requestedPaths() const {
  std::lock_guard<std::mutex> g(lock_);
  return paths_;
}

void TestHttpServer::run() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    serve(fd);
  }
}

void TestHttpServer::serve(int fd) {
  // The request's header, read for at most five seconds and 64 KiB.
  std::string request;
  char buf[4096];
  for (int waited = 0; request.find("\r\n\r\n") == std::string::npos && request.size() < 65536 && waited < 250;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) {
      if (stop_) break;
      ++waited;
      continue;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.append(buf, size_t(n));
  }
  if (request.find("\r\n\r\n") == std::string::npos) {
    ::close(fd);
    return;
  }
  std::string path;
  size_t sp1 = request.find(' ');
  size_t sp2 = sp1 == std::string::npos ? sp1 : request.find(' ', sp1 + 1);
  if (sp2 != std::string::npos) path = request.substr(sp1 + 1, sp2 - sp1 - 1);

  Answer answer;
  answer.status = 404;
  answer.body = "<html><body>not here</body></html>";
  {
    std::lock_guard<std::mutex> g(lock_);
    paths_.push_back(path);
    auto it = answers_.find(path);
    if (it != answers_.end()) answer = it->second;
    if (answer.hang) {
      hung_.push_back(fd);
      return;
    }
  }
  std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " Test\r\n" + answer.headers +
                     "Connection: close\r\n";
  if (answer.sendLength) head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  head += "\r\n";
  std::string all = head + answer.body;
  const char *p = all.data();
  size_t left = all.size();
  while (left > 0) {
    ssize_t w = ::send(fd, p, left, MSG_NOSIGNAL);
    if (w <= 0) break;  // the client has gone
    p += w;
    left -= size_t(w);
  }
  ::close(fd);
}
