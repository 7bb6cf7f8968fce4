#include "ns_dictionary.h"

#include <QDateTime>
#include <QFile>
#include <QTimeZone>
#include <QVariantList>

#include <curl/curl.h>
#include <plist/plist.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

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

namespace {

void refuse(QString *refusal, const char *why) {
  if (refusal) *refusal = QString::fromLatin1(why);
}

bool startsWith(const QByteArray &data, qsizetype at, const char *text) {
  return data.mid(at, qsizetype(std::strlen(text))) == text;
}

// Where an XML document's first markup begins (after a byte-order mark and blanks), or -1 when the data does
// not begin as an XML property list does.
qsizetype xmlStart(const QByteArray &data) {
  qsizetype at = startsWith(data, 0, "\xEF\xBB\xBF") ? 3 : 0;
  while (at < data.size() && (data[at] == ' ' || data[at] == '\t' || data[at] == '\r' || data[at] == '\n')) at++;
  for (const char *start : {"<?xml", "<!DOCTYPE", "<plist", "<!--"})
    if (startsWith(data, at, start)) return at;
  return -1;
}

// True when no element of the XML text lies deeper than maxDepth: every opening tag that is not closed in
// itself counts one level, every closing tag ends one. Comments, declarations and character data sections are
// passed over. Made in one pass, without building anything.
bool xmlNestingWithin(const QByteArray &data, qsizetype from, int maxDepth) {
  const char *p = data.constData() + from;
  const char *end = data.constData() + data.size();
  int depth = 0;
  auto skipPast = [&](const char *marker) {
    const size_t n = std::strlen(marker);
    const char *hit = std::search(p, end, marker, marker + n);
    p = hit == end ? end : hit + n;
  };
  while (p < end) {
    if (*p != '<') {
      p++;
      continue;
    }
    if (end - p >= 4 && std::memcmp(p, "<!--", 4) == 0) {
      skipPast("-->");
    } else if (end - p >= 9 && std::memcmp(p, "<![CDATA[", 9) == 0) {
      skipPast("]]>");
    } else if (end - p >= 2 && (p[1] == '?' || p[1] == '!')) {
      skipPast(">");
    } else if (end - p >= 2 && p[1] == '/') {
      depth--;
      skipPast(">");
    } else {
      const char *close = std::find(p, end, '>');
      if (close == end) return true;  // unfinished: the reader refuses it without going deeper
      if (close[-1] != '/' && ++depth > maxDepth) return false;
      p = close + 1;
    }
  }
  return true;
}

// Big-endian unsigned integer of `size` bytes at `at`, when it lies inside the data.
bool readBE(const QByteArray &data, uint64_t at, unsigned size, uint64_t *value) {
  if (size == 0 || size > 8 || at > uint64_t(data.size()) || uint64_t(data.size()) - at < size) return false;
  uint64_t v = 0;
  for (unsigned i = 0; i < size; i++) v = (v << 8) | uint8_t(data[qsizetype(at + i)]);
  *value = v;
  return true;
}

// True when the objects of a binary property list unfold into a tree no deeper than maxDepth and of at
// most maxNodes nodes (shared objects count each time they are referred to, as the reader copies them), or
// when the list is malformed in a way the reader refuses by itself. Walked without recursion.
bool binaryNestingWithin(const QByteArray &data, int maxDepth, int64_t maxNodes) {
  constexpr qsizetype kTrailer = 32;
  if (data.size() < 8 + kTrailer) return true;
  const uint64_t t = uint64_t(data.size() - kTrailer);
  const unsigned offsetSize = uint8_t(data[qsizetype(t + 6)]);
  const unsigned refSize = uint8_t(data[qsizetype(t + 7)]);
  uint64_t objects = 0, top = 0, tableAt = 0;
  if (!readBE(data, t + 8, 8, &objects) || !readBE(data, t + 16, 8, &top) || !readBE(data, t + 24, 8, &tableAt))
    return true;
  if (offsetSize == 0 || offsetSize > 8 || refSize == 0 || refSize > 8 || top >= objects ||
      objects > uint64_t(data.size()) || tableAt > t || (t - tableAt) / offsetSize < objects)
    return true;

  struct Pending {
    uint64_t object;
    int depth;
  };
  std::vector<Pending> stack{{top, 0}};  // the top level is depth 0, as in the conversion
  int64_t nodes = 0;
  while (!stack.empty()) {
    const Pending item = stack.back();
    stack.pop_back();
    if (item.depth > maxDepth || ++nodes > maxNodes) return false;
    uint64_t at = 0;
    if (item.object >= objects || !readBE(data, tableAt + item.object * offsetSize, offsetSize, &at) || at >= t)
      continue;  // the reader refuses a reference out of the list
    const uint8_t marker = uint8_t(data[qsizetype(at)]);
    const unsigned kind = marker >> 4;
    if (kind != 0xA && kind != 0xC && kind != 0xD) continue;  // no children: arrays, sets and dictionaries have
    uint64_t count = marker & 0x0F;
    uint64_t refsAt = at + 1;
    if (count == 0x0F) {
      // The count follows as an integer object: marker 0x1n, then 2^n bytes.
      if (refsAt >= t) continue;
      const uint8_t intMarker = uint8_t(data[qsizetype(refsAt)]);
      const unsigned bytes = 1u << (intMarker & 0x0F);
      if ((intMarker >> 4) != 0x1 || !readBE(data, refsAt + 1, bytes, &count)) continue;
      refsAt += 1 + bytes;
    }
    // A dictionary's values follow its keys; keys are strings, so only the values can nest.
    const uint64_t first = kind == 0xD ? count : 0;
    const uint64_t refs = kind == 0xD ? 2 * count : count;
    if (count > uint64_t(data.size()) || refsAt > t || (t - refsAt) / refSize < refs) continue;
    for (uint64_t i = first; i < refs; i++) {
      uint64_t child = 0;
      readBE(data, refsAt + i * refSize, refSize, &child);
      stack.push_back({child, item.depth + 1});
      if (int64_t(stack.size()) > maxNodes) return false;
    }
  }
  return true;
}

}  // namespace

std::optional<QVariantMap> NSDictionary::dictionaryWithPropertyListData(const QByteArray &data, bool xmlOnly,
                                                                        QString *refusal) {
  if (refusal) refusal->clear();
  if (data.isEmpty() || data.size() > qsizetype(std::numeric_limits<uint32_t>::max())) {
    refuse(refusal, "an empty or oversized document");
    return std::nullopt;
  }
  plist_t raw = nullptr;
  const qsizetype xml = xmlStart(data);
  if (xml >= 0) {
    // The wrapping plist element and the dictionary's own entries add two levels to the list's nesting.
    if (!xmlNestingWithin(data, xml, kMaxDepth + 2)) {
      refuse(refusal, "nested too deeply");
      return std::nullopt;
    }
    // From its first markup: the library takes neither a byte-order mark nor blanks before it.
    plist_from_xml(data.constData() + xml, uint32_t(data.size() - xml), &raw);
  } else if (xmlOnly || !startsWith(data, 0, "bplist00")) {
    refuse(refusal, xmlOnly ? "not an XML property list" : "not a property list");
    return std::nullopt;
  } else {
    if (!binaryNestingWithin(data, kMaxDepth, kMaxNodes)) {
      refuse(refusal, "nested too deeply");
      return std::nullopt;
    }
    plist_from_bin(data.constData(), uint32_t(data.size()), &raw);
  }
  PlistPtr root(raw);
  if (!root) {
    refuse(refusal, "not a property list");
    return std::nullopt;
  }
  QVariant v;
  if (plist_get_node_type(root.get()) != PLIST_DICT || !toVariant(root.get(), 0, &v)) {
    refuse(refusal, plist_get_node_type(root.get()) != PLIST_DICT ? "no dictionary" : "nested too deeply");
    return std::nullopt;
  }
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
  bool overLimit = false;
};

size_t collect(char *ptr, size_t size, size_t count, void *userdata) {
  auto *body = static_cast<Body *>(userdata);
  size_t n = size * count;
  if (int64_t(body->data.size()) + int64_t(n) > body->maxBytes) {
    body->overLimit = true;
    return 0;  // ends the transfer with an error
  }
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

std::optional<QVariantMap> NSDictionary::dictionaryWithContentsOfURL(const QUrl &url, const FetchLimits &limits,
                                                                    QString *refusal) {
  using Clock = std::chrono::steady_clock;
  QUrl address = url;
  if (refusal) refusal->clear();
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
    const CURLcode done = curl_easy_perform(c);
    if (done == CURLE_FILESIZE_EXCEEDED || (done == CURLE_WRITE_ERROR && body.overLimit)) {
      refuse(refusal, "larger than allowed");
      return std::nullopt;
    }
    if (done != CURLE_OK) return std::nullopt;

    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status <= 299) return dictionaryWithPropertyListData(body.data, limits.xmlOnly, refusal);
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
