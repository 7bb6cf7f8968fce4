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
    // Only an XML property list is read; a binary one (or anything else) is refused unread.
    bool xmlOnly = false;
  };

  // Fetches the document at `url` (http or https) synchronously and reads it as a property list, XML or
  // binary (XML only with limits.xmlOnly), as dictionaryWithPropertyListData does. Redirects are followed to any host, from http to http or https and from https to https only.
  // None on any failure: no connection, the time-out, an answer other than 2xx (after redirects), a
  // redirect from https down to http or to another scheme, a body over the size limit, a document that is no
  // property list, or one whose top level is no dictionary. Safe on any thread; never reports anything
  // itself. With `refusal`, a document that the server did send but that was refused (over the size limit,
  // not of an accepted kind, too deeply nested, no dictionary) is described there in a few words; it is left
  // empty for every other failure.
  static std::optional<QVariantMap> dictionaryWithContentsOfURL(const QUrl &url);
  static std::optional<QVariantMap> dictionaryWithContentsOfURL(const QUrl &url, const FetchLimits &limits,
                                                                QString *refusal = nullptr);

  // Reads `data` as a property list (XML, or binary unless xmlOnly); none unless it is one and its top level
  // is a dictionary, with the reason in *refusal when given. Lists nested deeper than kMaxDepth are refused
  // before the property-list library reads them: it reads nesting by recursion, in time that grows with the
  // square of the depth, so a small hostile document could otherwise exhaust the stack of the thread reading
  // it. A binary list whose shared objects would unfold into more than kMaxNodes nodes is refused too.
  static std::optional<QVariantMap> dictionaryWithPropertyListData(const QByteArray &data, bool xmlOnly = false,
                                                                   QString *refusal = nullptr);
  static constexpr int kMaxDepth = 256;
  static constexpr int64_t kMaxNodes = 1 << 20;
};
