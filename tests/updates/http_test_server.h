// A small HTTP server for tests, on 127.0.0.1 only, at a port the system picks. It runs on a thread of its
// own from construction to destruction, answers each request from a table of paths (404 for the others) and
// counts what it receives. A path can be set to hang (plain http only): the connection is taken and never
// answered, until the server stops. Made with Tls::On it speaks https, with a certificate of its own for localhost and
// 127.0.0.1 made afresh for the server (caFile() is that certificate, for the client to trust).
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class TestHttpServer {
 public:
  struct Answer {
    Answer(int status_ = 200, std::string body_ = {}, std::string headers_ = {}, bool sendLength_ = true,
           bool hang_ = false)
        : status(status_), body(std::move(body_)), headers(std::move(headers_)), sendLength(sendLength_),
          hang(hang_) {}
    int status = 200;
    std::string body;
    std::string headers;       // extra header lines, each ending in "\r\n"
    bool sendLength = true;    // false: no Content-Length, the body ends when the connection closes
    bool hang = false;         // never answer
  };

  enum class Tls { Off, On };
  explicit TestHttpServer(Tls tls = Tls::Off);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer &) = delete;
  TestHttpServer &operator=(const TestHttpServer &) = delete;

  void set(const std::string &path, Answer answer);
  int port() const { return port_; }
  std::string base() const;        // "http://127.0.0.1:<port>", or "https://..." with Tls::On
  std::string baseFor(const std::string &host) const;  // the same with another name for this machine
  std::string caFile() const { return caFile_; }
  int connectionCount() const;     // connections taken, whatever came over them
  int requestCount() const;        // requests whose header was read in full
  std::vector<std::string> requestedPaths() const;

 private:
  void run();
  void serve(int fd);
  bool receive(void *tls, int fd, std::string *request);
  void sendAll(void *tls, int fd, const std::string &data);

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex lock_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> paths_;
  std::vector<int> hung_;
  std::thread thread_;
  void *tlsContext_ = nullptr;  // the server's SSL_CTX with Tls::On
  std::string caFile_;
  std::string tlsFolder_;
};
