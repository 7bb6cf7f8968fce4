#include "ns_dictionary.h"

#include <QDateTime>
#include <QFile>
#include <QTimeZone>
#include <QVariantList>

#include <curl/curl.h>
#include <plist/plist.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>

// ---- addresses ----

std::optional<QUrl> NSURL::URLWithString(const QString &text) {
  QUrl url(text, QUrl::StrictMode);
  if (!url.isValid() || url.isRelative() || url.host().isEmpty()) return std::nullopt;
  return url;
}

// ---- property lists ----

namespace {

constexpr double kReferenceDateUnixSeconds = 978307200.0;  // 1 January 2001 00:00:00 UTC

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// libplist hands out strings that the caller frees with free().
QString takeString(char *s) {
  QString text = s ? QString::fromUtf8(s) : QString();
  std::free(s);
  return text;
}

// The node as a QVariant; false when the tree is nested deeper than allowed or holds a node of no known type.
bool toVariant(plist_t node, int depth, QVariant *out) {
  if (depth > NSDictionary::kMaxDepth) return false;
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      *out = bool(b);
      return true;
    }
    case PLIST_UINT: {
      // libplist keeps every integer in 64 unsigned bits; negative values come back in two's complement.
      uint64_t v = 0;
      plist_get_uint_val(node, &v);
      *out = qint64(v);
      return true;
    }
    case PLIST_REAL: {
      double v = 0;
      plist_get_real_val(node, &v);
      *out = v;
      return true;
    }
    case PLIST_STRING: {
      char *s = nullptr;
      plist_get_string_val(node, &s);
      *out = takeString(s);
      return true;
    }
    case PLIST_DATE: {
      int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      qint64 ms = qint64((kReferenceDateUnixSeconds + double(sec)) * 1000.0) + usec / 1000;
      *out = QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc());
      return true;
    }
    case PLIST_DATA: {
      char *d = nullptr;
      uint64_t n = 0;
      plist_get_data_val(node, &d, &n);
      *out = QByteArray(d ? d : "", d ? qsizetype(n) : 0);
      std::free(d);
      return true;
    }
    case PLIST_UID: {
      uint64_t v = 0;
      plist_get_uid_val(node, &v);
      *out = quint64(v);
      return true;
    }
    case PLIST_ARRAY: {
      QVariantList list;
      uint32_t n = plist_array_get_size(node);
      for (uint32_t i = 0; i < n; ++i) {
        QVariant item;
        if (!toVariant(plist_array_get_item(node, i), depth + 1, &item)) return false;
        list.append(item);
      }
      *out = list;
      return true;
    }
    case PLIST_DICT: {
      QVariantMap map;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      bool ok = true;
      while (it) {
        char *key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, it, &key, &value);
        if (!value) {
          std::free(key);
          break;
        }
        QVariant v;
        QString k = takeString(key);
        if (!toVariant(value, depth + 1, &v)) {
          ok = false;
          break;
        }
        map.insert(k, v);
      }
      std::free(it);
      if (ok) *out = map;
      return ok;
    }
    default:
      return false;
  }
}

}  // namespace

std::optional<QVariantMap> NSDictionary::dictionaryWithPropertyListData(const QByteArray &data) {
  if (data.isEmpty() || data.size() > qsizetype(std::numeric_limits<uint32_t>::max())) return std::nullopt;
  plist_t raw = nullptr;
  plist_from_memory(data.constData(), uint32_t(data.size()), &raw);
  PlistPtr root(raw);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
  QVariant v;
  if (!toVariant(root.get(), 0, &v)) return std::nullopt;
  return v.toMap();
}

// ---- fetching ----

namespace {

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Body {
  QByteArray data;
  int64_t maxBytes = 0;
};

size_t collect(char *ptr, size_t size, size_t count, void *userdata) {
  auto *body = static_cast<Body *>(userdata);
  size_t n = size * count;
  if (int64_t(body->data.size()) + int64_t(n) > body->maxBytes) return 0;  // ends the transfer with an error
  body->data.append(ptr, qsizetype(n));
  return n;
}

bool isFetchedScheme(const QUrl &url) {
  const QString scheme = url.scheme().toLower();
  return scheme == u"http" || scheme == u"https";
}

struct CurlFree {
  void operator()(CURL *c) const { curl_easy_cleanup(c); }
};

}  // namespace

std::optional<QVariantMap> NSDictionary::dictionaryWithContentsOfURL(const QUrl &url) {
  return dictionaryWithContentsOfURL(url, FetchLimits{});
}

std::optional<QVariantMap> NSDictionary::dictionaryWithContentsOfURL(const QUrl &url, const FetchLimits &limits) {
  using Clock = std::chrono::steady_clock;
  QUrl address = url;
  if (!address.isValid() || !isFetchedScheme(address)) return std::nullopt;
  initCurlOnce();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return std::nullopt;

  const Clock::time_point deadline = Clock::now() + limits.timeout;
  const QByteArray caFile = QFile::encodeName(limits.caFile);
  CURL *c = curl.get();
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed here, one answer at a time, so that each step's scheme is judged against the one
  // before it: curl's own following judges them all against the first address only.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // called from any thread: no alarm signals
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(limits.maxBytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  if (!caFile.isEmpty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile.constData());

  for (int redirects = 0;; redirects++) {
    const long left = long(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (left <= 0) return std::nullopt;
    const QByteArray text = address.toString(QUrl::FullyEncoded).toUtf8();
    Body body;
    body.maxBytes = limits.maxBytes;
    curl_easy_setopt(c, CURLOPT_URL, text.constData());
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, left);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, left);
    if (curl_easy_perform(c) != CURLE_OK) return std::nullopt;

    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status <= 299) return dictionaryWithPropertyListData(body.data);
    char *location = nullptr;
    if (status < 300 || status > 399 || curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) != CURLE_OK ||
        !location || redirects >= limits.maxRedirects)
      return std::nullopt;
    const QUrl next(QString::fromUtf8(location), QUrl::StrictMode);
    // Up from http to https, to any host; never down from https, nor to any other scheme.
    if (!next.isValid() || !isFetchedScheme(next) ||
        (address.scheme().toLower() == u"https" && next.scheme().toLower() != u"https"))
      return std::nullopt;
    address = next;
  }
}
