// The update check's rules as plain functions: the update server's addresses, the comparison of the listed
// version with ours, the updates window's text, and the whole check apart from any window or thread.
#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <cstdint>
#include <optional>

// The key of the version list that names the latest version.
extern const QString kZorvanLatestVersionKey;  // "ZorvanLatestVersion"

// The update server's base address (scheme and host, no trailing slash): the environment variable
// ZORVAN_UPDATE_SERVER when it is set and not empty, else the build's setting of the same name.
QString zorvanUpdateServer();
QString zorvanVersionListAddress();  // base address + "/zorvan/versions.plist"
QString zorvanUpdatePageAddress();   // base address + "/zorvan/updates.html"

// The most that a version list may hold; a longer answer is refused unread.
constexpr int64_t kZorvanVersionListMaxBytes = 8 * 1024;

// True for a text that can be a version: 1 to 32 letters, digits, ".", "+" or "-".
bool zorvanIsVersionText(const QString &text);

// Our version: CFBundleVersion of the application's bundle; none when the bundle names none.
std::optional<QString> zorvanOurVersionNumber();

// The updates window's line, "The latest version is: Zorvan %@" with the listed version in place of %@, when
// the list holds a version text (zorvanIsVersionText) under ZorvanLatestVersion that is not, character for
// character, our version (no order of versions: an older one counts too; with no version of ours every listed
// one does). None when there is no list, no entry, an entry that is no string or no version text, or our own
// version.
std::optional<QString> zorvanUpdatesText(const std::optional<QVariantMap> &versionList,
                                         const std::optional<QString> &ourVersionNumber);

// One check: fetches the version list from the update server (an XML property list of at most
// kZorvanVersionListMaxBytes) and decides. Blocks for as long as the fetch takes (at most its time-out); none
// on any failure. A list or a version text that the server sent and that is refused is logged in one line;
// a failure to reach the server is not.
std::optional<QString> zorvanCheckVersionList(const std::optional<QString> &ourVersionNumber);
