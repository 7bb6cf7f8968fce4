// Foundation stand-in: addresses (NSURL) and property-list dictionaries read from an address
// (`dictionaryWithContentsOfURL:`), over libcurl and libplist.
//
// A property list's values become QVariants: strings QString, booleans bool, integers qint64 (quint64 above
// its range), reals double, dates QDateTime (UTC), data QByteArray, arrays QVariantList, dictionaries
// QVariantMap. Keys are compared as they are, case included.
#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <chrono>
#include <cstdint>
#include <optional>

class NSURL {
 public:
  // The address in `text`, or none when the text is no absolute address with a scheme and a host.
  static std::optional<QUrl> URLWithString(const QString &text);
};

class NSDictionary {
 public:
  // How far a fetch may go before it counts as failed.
  struct FetchLimits {
    std::chrono::milliseconds timeout{10000};  // for the whole fetch: connecting, redirects and the body
    int64_t maxBytes = 1 << 20;                // a longer body is refused, whatever its length header says
    int maxRedirects = 5;
    // The certificates that https answers are checked against: a PEM file, or empty for the system's.
    QString caFile;
  };

  // Fetches the document at `url` (http or https) synchronously and reads it as a property list, XML or
  // binary. Redirects are followed to any host, from http to http or https and from https to https only.
  // None on any failure: no connection, the time-out, an answer other than 2xx (after redirects), a
  // redirect from https down to http or to another scheme, a body over the size limit, a document that is no
  // property list, or one whose top level is no dictionary. Safe on any thread; never reports anything.
  static std::optional<QVariantMap> dictionaryWithContentsOfURL(const QUrl &url);
  static std::optional<QVariantMap> dictionaryWithContentsOfURL(const QUrl &url, const FetchLimits &limits);

  // Reads `data` as a property list (XML or binary); none unless it is one and its top level is a
  // dictionary. Lists nested deeper than kMaxDepth count as unreadable.
  static std::optional<QVariantMap> dictionaryWithPropertyListData(const QByteArray &data);
  static constexpr int kMaxDepth = 256;
};
