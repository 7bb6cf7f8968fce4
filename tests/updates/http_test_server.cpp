#include "http_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

// A key and a self-signed certificate for localhost and 127.0.0.1, valid for a day, written as PEM files
// into `folder`; the server's context uses them.
SSL_CTX *makeTlsContext(const std::string &folder, std::string *certFile) {
  EVP_PKEY *key = EVP_EC_gen("P-256");
  X509 *cert = X509_new();
  if (!key || !cert) std::abort();
  // The value 2 selects X.509 version 3, which the extensions below need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // notBefore is a minute back, so a client whose clock is a little behind still accepts the
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME *name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("localhost"), -1, -1,
                             0);
  // Issuer equals subject, and the key signs its own certificate: it is self-signed.
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  // The subject alternative names let clients check both localhost and 127.0.0.1. CA:TRUE lets
  // cert.pem serve as the trust anchor handed back through certFile.
  for (const auto &[nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                                   std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (!ext) std::abort();
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (!X509_sign(cert, key, EVP_sha256())) std::abort();

  *certFile = folder + "/cert.pem";
  FILE *f = std::fopen(certFile->c_str(), "w");
  if (!f || !PEM_write_X509(f, cert)) std::abort();
  std::fclose(f);

  SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
  // Each failure aborts, because the server cannot work without its context. The context keeps its
  // own references, so cert and key are freed just after.
  if (!ctx || SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) std::abort();
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

}  // namespace

TestHttpServer::TestHttpServer(Tls tls) {
  if (tls == Tls::On) {
    // mkdtemp rewrites the XXXXXX in tmpl, which then holds the folder's path.
    char tmpl[] = "/tmp/zorvan-tls-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    tlsFolder_ = tmpl;
    tlsContext_ = makeTlsContext(tlsFolder_, &caFile_);
  }
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) std::abort();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname then reads it back into port_.
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) std::abort();
  if (::listen(listenFd_, 16) != 0) std::abort();
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr *>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The thread starts last, after listenFd_, port_ and the TLS context are set, since run() and
  // serve() read them.
  thread_ = std::thread([this] { run(); });
}

TestHttpServer::~TestHttpServer() {
  // run() notices stop_ within one 20 ms poll, and receive() stops waiting on it, so join returns
  // soon.
  stop_ = true;
  thread_.join();
  // Connections held by a hang answer stay open until here.
  for (int fd : hung_) ::close(fd);
  ::close(listenFd_);
  if (tlsContext_) SSL_CTX_free(static_cast<SSL_CTX *>(tlsContext_));
  if (!tlsFolder_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(tlsFolder_, ec);
  }
}

void TestHttpServer::set(const std::string &path, Answer answer) {
  std::lock_guard<std::mutex> g(lock_);
  answers_[path] = std::move(answer);
}

std::string TestHttpServer::base() const { return baseFor("127.0.0.1"); }

// With "localhost" the URL's host matches the certificate's DNS name instead of its IP entry.
std::string TestHttpServer::baseFor(const std::string &host) const {
  return std::string(tlsContext_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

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
    // The 20 ms timeout bounds how long the loop runs on after stop_ is set.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    // serve() runs on this thread, so a slow client delays every later connection.
    serve(fd);
  }
}

// The request's header, read for at most five seconds and 64 KiB; false when it did not come whole.
bool TestHttpServer::receive(void *tls, int fd, std::string *request) {
  char buf[4096];
  // 250 polls of 20 ms make the five seconds. Reading stops at the blank line ending the header,
  // at 64 KiB, or at the limit.
  for (int waited = 0; request->find("\r\n\r\n") == std::string::npos && request->size() < 65536 && waited < 250;) {
    // Bytes that OpenSSL has already decrypted into its buffer do not show on the socket, so the
    // poll is skipped while any are pending.
    if (!tls || SSL_pending(static_cast<SSL *>(tls)) == 0) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) {
        if (stop_) break;
        ++waited;
        continue;
      }
    }
    int n = tls ? SSL_read(static_cast<SSL *>(tls), buf, sizeof buf) : int(::recv(fd, buf, sizeof buf, 0));
    if (n <= 0) {
      // A TLS record may arrive in parts: wait for the rest.
      if (tls && SSL_get_error(static_cast<SSL *>(tls), n) == SSL_ERROR_WANT_READ) continue;
      break;
    }
    request->append(buf, size_t(n));
  }
  // True whenever the header end arrived, even if the 64 KiB cap was also reached.
  return request->find("\r\n\r\n") != std::string::npos;
}

void TestHttpServer::sendAll(void *tls, int fd, const std::string &data) {
  const char *p = data.data();
  size_t left = data.size();
  while (left > 0) {
    // MSG_NOSIGNAL keeps a client that has closed from raising SIGPIPE in the test process.
    ssize_t w = tls ? SSL_write(static_cast<SSL *>(tls), p, int(left)) : ::send(fd, p, left, MSG_NOSIGNAL);
    if (w <= 0) break;  // the client has gone
    p += w;
    left -= size_t(w);
  }
}

void TestHttpServer::serve(int fd) {
  SSL *tls = nullptr;
  if (tlsContext_) {
    // The handshake blocks, for at most five seconds each way.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    tls = SSL_new(static_cast<SSL_CTX *>(tlsContext_));
    SSL_set_fd(tls, fd);
    // A failed handshake closes the socket without recording any path.
    if (SSL_accept(tls) != 1) {
      SSL_free(tls);
      ::close(fd);
      return;
    }
  }
  auto finish = [&] {
    if (tls) {
      SSL_shutdown(tls);
      SSL_free(tls);
    }
    ::close(fd);
  };
  std::string request;
  if (!receive(tls, fd, &request)) {
    finish();
    return;
  }
  std::string path;
  // The path is the text between the first two spaces, so "GET /a?b HTTP/1.1" gives "/a?b":
  // queries must match a set() path exactly. A request line without two spaces records an empty
  // path.
  size_t sp1 = request.find(' ');
  size_t sp2 = sp1 == std::string::npos ? sp1 : request.find(' ', sp1 + 1);
  if (sp2 != std::string::npos) path = request.substr(sp1 + 1, sp2 - sp1 - 1);

  Answer answer;
  answer.status = 404;
  answer.body = "<html><body>not here</body></html>";
  {
    std::lock_guard<std::mutex> g(lock_);
    // Every request is recorded before the lookup, including those answered with 404.
    paths_.push_back(path);
    auto it = answers_.find(path);
    if (it != answers_.end()) answer = it->second;
    // hang is honoured only on plain connections; the fd is held in hung_ and the lock is released
    // on return. A TLS connection gets the normal reply.
    if (answer.hang && !tls) {
      hung_.push_back(fd);
      return;
    }
  }
  // answer.headers is inserted verbatim, so each of its lines must end in CRLF.
  std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " Test\r\n" + answer.headers +
                     "Connection: close\r\n";
  // Without Content-Length the client can only find the end of the body when the connection
  // closes.
  if (answer.sendLength) head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  head += "\r\n";
  sendAll(tls, fd, head + answer.body);
  finish();
}
