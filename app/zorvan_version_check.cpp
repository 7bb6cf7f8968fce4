#include "zorvan_version_check.h"

#include "ns_dictionary.h"
#include "ns_foundation.h"

#include <QRegularExpression>

#include <cstdlib>

#ifndef ZORVAN_UPDATE_SERVER_DEFAULT
#error "ZORVAN_UPDATE_SERVER_DEFAULT must be defined by the build"
#endif

const QString kZorvanLatestVersionKey = QStringLiteral("ZorvanLatestVersion");

QString zorvanUpdateServer() {
  const char *env = std::getenv("ZORVAN_UPDATE_SERVER");
  if (env && *env) return QString::fromUtf8(env);
  return QStringLiteral(ZORVAN_UPDATE_SERVER_DEFAULT);
}

QString zorvanVersionListAddress() { return zorvanUpdateServer() + QStringLiteral("/zorvan/versions.plist"); }

QString zorvanUpdatePageAddress() { return zorvanUpdateServer() + QStringLiteral("/zorvan/updates.html"); }

std::optional<QString> zorvanOurVersionNumber() {
  QVariant v = NSBundle::mainBundle()->objectForInfoDictionaryKey(QStringLiteral("CFBundleVersion"));
  if (v.typeId() != QMetaType::QString) return std::nullopt;
  return v.toString();
}

bool zorvanIsVersionText(const QString &text) {
  static const QRegularExpression pattern(QStringLiteral("\\A[0-9A-Za-z.+-]{1,32}\\z"));
  return pattern.match(text).hasMatch();
}

std::optional<QString> zorvanUpdatesText(const std::optional<QVariantMap> &versionList,
                                         const std::optional<QString> &ourVersionNumber) {
  if (!versionList) return std::nullopt;
  auto entry = versionList->constFind(kZorvanLatestVersionKey);
  // A value of another type names no version: it is passed over rather than compared or shown.
  if (entry == versionList->constEnd() || entry->typeId() != QMetaType::QString) return std::nullopt;
  const QString latestVersionNumber = entry->toString();
  // Whatever the server sends is laid out in the updates window: only a short version text is shown.
  if (!zorvanIsVersionText(latestVersionNumber)) return std::nullopt;
  if (ourVersionNumber && latestVersionNumber == *ourVersionNumber) return std::nullopt;
  // "The latest version is: Zorvan %@", the listed string taken as it is.
  return QStringLiteral("The latest version is: Zorvan ") + latestVersionNumber;
}

std::optional<QString> zorvanCheckVersionList(const std::optional<QString> &ourVersionNumber) {
  std::optional<QVariantMap> versionList;
  QString refusal;
  if (std::optional<QUrl> url = NSURL::URLWithString(zorvanVersionListAddress())) {
    // A version list is a few lines of XML: anything larger, binary or nested is refused before it is read.
    NSDictionary::FetchLimits limits;
    limits.maxBytes = kZorvanVersionListMaxBytes;
    limits.xmlOnly = true;
    versionList = NSDictionary::dictionaryWithContentsOfURL(*url, limits, &refusal);
  }
  if (!refusal.isEmpty()) {
    NSLog("update check: the version list was refused (%s)", qPrintable(refusal));
    return std::nullopt;
  }
  if (versionList) {
    auto entry = versionList->constFind(kZorvanLatestVersionKey);
    if (entry != versionList->constEnd() && entry->typeId() == QMetaType::QString &&
        !zorvanIsVersionText(entry->toString()))
      NSLog("update check: the listed version was refused (not a short version text)");
  }
  return zorvanUpdatesText(versionList, ourVersionNumber);
}
