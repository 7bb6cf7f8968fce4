// The update check's rules as plain functions: the update server's addresses, the comparison of the listed
// version with ours, the updates window's text, and the whole check apart from any window or thread.
#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <optional>

// The key of the version list that names the latest version.
extern const QString kZorvanLatestVersionKey;  // "ZorvanLatestVersion"

// The update server's base address (scheme and host, no trailing slash): the environment variable
// ZORVAN_UPDATE_SERVER when it is set and not empty, else the build's setting of the same name.
QString zorvanUpdateServer();
QString zorvanVersionListAddress();  // base address + "/zorvan/versions.plist"
QString zorvanUpdatePageAddress();   // base address + "/zorvan/updates.html"

// Our version: CFBundleVersion of the application's bundle; none when the bundle names none.
std::optional<QString> zorvanOurVersionNumber();

// The updates window's line, "The latest version is: Zorvan %@" with the listed version in place of %@, when
// the list holds a string under ZorvanLatestVersion that is not, character for character, our version (no
// order of versions: an older one counts too; with no version of ours every listed one does). None when
// there is no list, no entry, an entry that is no string, or our own version.
std::optional<QString> zorvanUpdatesText(const std::optional<QVariantMap> &versionList,
                                         const std::optional<QString> &ourVersionNumber);

// One check: fetches the version list from the update server and decides. Blocks for as long as the fetch
// takes (at most its time-out); none on any failure.
std::optional<QString> zorvanCheckVersionList(const std::optional<QString> &ourVersionNumber);
