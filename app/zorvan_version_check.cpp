#include "zorvan_version_check.h"

#include "ns_dictionary.h"
#include "ns_foundation.h"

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

std::optional<QString> zorvanUpdatesText(const std::optional<QVariantMap> &versionList,
                                         const std::optional<QString> &ourVersionNumber) {
  if (!versionList) return std::nullopt;
  auto entry = versionList->constFind(kZorvanLatestVersionKey);
  // A value of another type names no version: it is passed over rather than compared or shown.
  if (entry == versionList->constEnd() || entry->typeId() != QMetaType::QString) return std::nullopt;
  const QString latestVersionNumber = entry->toString();
  if (ourVersionNumber && latestVersionNumber == *ourVersionNumber) return std::nullopt;
  // "The latest version is: Zorvan %@", the listed string taken as it is.
  return QStringLiteral("The latest version is: Zorvan ") + latestVersionNumber;
}

std::optional<QString> zorvanCheckVersionList(const std::optional<QString> &ourVersionNumber) {
  std::optional<QVariantMap> versionList;
  if (std::optional<QUrl> url = NSURL::URLWithString(zorvanVersionListAddress()))
    versionList = NSDictionary::dictionaryWithContentsOfURL(*url);
  return zorvanUpdatesText(versionList, ourVersionNumber);
}
