/*
 * Tests the update check from the bytes of a property list up to the text shown.
 * NSDictionary::dictionaryWithPropertyListData parses lists and dictionaryWithContentsOfURL
 * fetches them from TestHttpServer instances on 127.0.0.1. zorvanUpdatesText turns a listed
 * version into a message, and zorvanCheckVersionList chains the server address, the fetch, the
 * parse and that comparison. Hostile inputs come from nested_plist and from padded or malformed
 * XML. Tests that set ZORVAN_UPDATE_SERVER or a log observer undo them before returning, because
 * both are process-wide and later tests expect the build default and no observer.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>

#include <plist/plist.h>

#include <cstdlib>
#include <string>

#include "http_test_server.h"
#include "nested_plist.h"
#include "ns_dictionary.h"
#include "ns_foundation.h"
#include "zorvan_version_check.h"

namespace {

// The inner markup is pasted in unescaped, so callers can write any root object, including
// deliberately broken or unclosed ones.
std::string xmlPlist(const std::string &inner) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n" +
         inner + "\n</plist>\n";
}

// The value is not escaped either, so an entity such as "&#x202E;" reaches the XML parser as
// written and is decoded there.
std::string latestXml(const std::string &value) {
  return xmlPlist("<dict><key>ZorvanLatestVersion</key><string>" + value + "</string></dict>");
}

// A binary property list made with libplist: a dictionary with one string entry.
std::string binaryPlist(const char *key, const char *value) {
  // The dictionary owns the string node once it is set, so freeing dict at the end releases both.
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, key, plist_new_string(value));
  char *bin = nullptr;
  uint32_t length = 0;
  // Copying with an explicit length keeps the NUL bytes a binary list contains; bin itself must go
  // back through plist_to_bin_free.
  plist_to_bin(dict, &bin, &length);
  std::string out(bin, length);
  plist_to_bin_free(bin);
  plist_free(dict);
  return out;
}

// Built with an explicit size so binary lists are not cut at their first zero byte, as a const
// char* conversion would do.
QByteArray bytes(const std::string &s) { return QByteArray(s.data(), qsizetype(s.size())); }

// Default FetchLimits unless a test needs its own caFile or timeout.
std::optional<QVariantMap> fetch(const std::string &address,
                                 NSDictionary::FetchLimits limits = NSDictionary::FetchLimits{}) {
  return NSDictionary::dictionaryWithContentsOfURL(QUrl(QString::fromStdString(address)), limits);
}

// Requests to 127.0.0.1 never go through a proxy of the environment.
class NoProxy : public ::testing::Environment {
 public:
  // Runs once before any test; unsetenv changes the whole process, so every later fetch connects
  // to the loopback servers directly.
  void SetUp() override {
    for (const char *v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(v);
  }
};
// Registering at static initialization puts the environment in place before RUN_ALL_TESTS; gtest
// takes ownership of the object.
const auto *const kNoProxy = ::testing::AddGlobalTestEnvironment(new NoProxy);

}  // namespace

// ---- reading property lists ----

TEST(PropertyListData, ReadsEveryValueTypeOfAnXmlDictionary) {
  // One entry per value type, plus a nested dictionary to check that keys keep their case.
  auto d = NSDictionary::dictionaryWithPropertyListData(bytes(xmlPlist(
      "<dict><key>s</key><string>1.0 beta</string><key>t</key><true/><key>f</key><false/>"
      "<key>i</key><integer>-3</integer><key>r</key><real>2.5</real>"
      "<key>d</key><date>2001-01-01T00:01:00Z</date><key>b</key><data>AAEC</data>"
      "<key>a</key><array><string>x</string><integer>7</integer></array>"
      "<key>n</key><dict><key>Case</key><string>upper</string></dict></dict>")));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->value("s"), QVariant(QString("1.0 beta")));
  EXPECT_EQ(d->value("t"), QVariant(true));
  EXPECT_EQ(d->value("f"), QVariant(false));
  EXPECT_EQ(d->value("i").toLongLong(), -3);
  EXPECT_EQ(d->value("r").toDouble(), 2.5);
  // 978307200 is the Unix time of 2001-01-01 00:00:00 UTC, so the listed date one minute later
  // adds 60 seconds.
  EXPECT_EQ(d->value("d").toDateTime().toSecsSinceEpoch(), 978307200 + 60);
  EXPECT_EQ(d->value("b").toByteArray(), QByteArray("\x00\x01\x02", 3));
  // Integers come back as qint64, so the list matches only with qint64(7), not int.
  EXPECT_EQ(d->value("a").toList(), (QVariantList{QString("x"), qint64(7)}));
  EXPECT_EQ(d->value("n").toMap().value("Case"), QVariant(QString("upper")));
  EXPECT_FALSE(d->value("n").toMap().contains("case"));
}

TEST(PropertyListData, ReadsABinaryDictionary) {
  auto d = NSDictionary::dictionaryWithPropertyListData(bytes(binaryPlist("ZorvanLatestVersion", "2.0")));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->value("ZorvanLatestVersion"), QVariant(QString("2.0")));
}

TEST(PropertyListData, RefusesWhatIsNoDictionaryList) {
  const std::string bin = binaryPlist("ZorvanLatestVersion", "2.0");
  // Each must give nullopt: empty input, plain text, HTML, an array or string root instead of a
  // dictionary, unclosed XML, a truncated binary list, and a binary header followed by bytes that
  // form no valid trailer.
  const std::string cases[] = {
      "",
      "not a property list at all",
      "<html><body>Not Found</body></html>",
      xmlPlist("<array><string>2.0</string></array>"),
      xmlPlist("<string>2.0</string>"),
      xmlPlist("<dict><key>ZorvanLatestVersion</key><string>2.0</string>"),  // unclosed dictionary
      bin.substr(0, bin.size() / 2),                                          // binary list cut short
      std::string("bplist00") + std::string(64, '\xff'),
  };
  for (const std::string &c : cases)
    EXPECT_FALSE(NSDictionary::dictionaryWithPropertyListData(bytes(c))) << c;
}

// Used to kill the whole application: 110,000 nested binary arrays, under the size limit, took the
// property-list library 20 s of recursion and then overflowed the reading thread's stack.
TEST(PropertyListData, DeepOrUnfoldingListsAreRefusedBeforeTheyAreRead) {
  // 5000 opening tags and then 5000 closing ones: a well-formed document 5000 levels deep with
  // nothing inside.
  std::string open, close;
  for (int i = 0; i < 5000; ++i) {
    open += "<array>";
    close += "</array>";
  }
  // Deep XML, a chain of 110,000 binary arrays, a chain one level past kMaxDepth, and a doubling
  // lattice of depth 60.
  const std::string cases[] = {
      xmlPlist("<dict><key>k</key>" + open + close + "</dict>"),
      nested_plist::binary(110000),
      nested_plist::binary(NSDictionary::kMaxDepth + 1),
      nested_plist::binary(60, 2),  // a few hundred bytes that unfold into 2^60 nodes
  };
  for (const std::string &c : cases) {
    QString refusal;
    const auto started = std::chrono::steady_clock::now();
    // false as the second argument lets binary lists reach the depth check; the XML-only test
    // below passes true and gets another refusal.
    EXPECT_FALSE(NSDictionary::dictionaryWithPropertyListData(bytes(c), false, &refusal)) << c.size();
    EXPECT_EQ(refusal, QString("nested too deeply")) << c.size();
    // Refused by a look at its structure, not by a read: well under a second even in a sanitizer build.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.size();
  }
  // By the layout in nested_plist::binary, 110,003 objects need 4-byte references (5 bytes per
  // array) and 3-byte offsets, about 880,000 bytes in all. It stays under 1 MiB, so its refusal
  // here comes from depth, not size.
  EXPECT_GT(nested_plist::binary(110000).size(), size_t(800000));
  EXPECT_LT(nested_plist::binary(110000).size(), size_t(1 << 20));

  // Nesting within the limit is read, binary and XML alike; shared objects are read as the copies they are.
  auto chain = NSDictionary::dictionaryWithPropertyListData(bytes(nested_plist::binary(NSDictionary::kMaxDepth - 1)));
  ASSERT_TRUE(chain);
  int depth = 0;
  // Follows first elements down. An empty list becomes an invalid QVariant, which ends the loop
  // after that level is counted.
  for (QVariant v = chain->value("ZorvanLatestVersion"); v.typeId() == QMetaType::QVariantList; depth++)
    v = v.toList().isEmpty() ? QVariant() : v.toList().first();
  EXPECT_EQ(depth, NSDictionary::kMaxDepth);
  // Three arrays, each naming the next twice. Read as copies, the top list still has its two
  // entries, and the shared objects cause no refusal at this depth.
  auto lattice = NSDictionary::dictionaryWithPropertyListData(bytes(nested_plist::binary(3, 2)));
  ASSERT_TRUE(lattice);
  EXPECT_EQ(lattice->value("ZorvanLatestVersion").toList().size(), 2);
  std::string fine, fineClose;
  for (int i = 0; i < 100; ++i) {
    fine += "<array>";
    fineClose += "</array>";
  }
  // 100 levels, well under the limit. An "<array>" inside CDATA or a comment must not count as
  // nesting, and the empty <array/> opens no level that needs a closing tag.
  EXPECT_TRUE(NSDictionary::dictionaryWithPropertyListData(
      bytes(xmlPlist("<dict><key>k</key>" + fine + "<string>a <![CDATA[<array>]]></string><array/>" + fineClose +
                     "<!-- <array> --></dict>"))));
}

// With true, a binary list is refused before parsing and the reason is reported.
TEST(PropertyListData, AnXmlOnlyReadRefusesEverythingElseUnread) {
  QString refusal;
  EXPECT_FALSE(NSDictionary::dictionaryWithPropertyListData(bytes(binaryPlist("ZorvanLatestVersion", "2.0")), true,
                                                            &refusal));
  EXPECT_EQ(refusal, QString("not an XML property list"));
  // The JSON text converts to a QByteArray and is refused the same way.
  EXPECT_FALSE(NSDictionary::dictionaryWithPropertyListData("{\"ZorvanLatestVersion\": \"2.0\"}", true, &refusal));
  EXPECT_EQ(refusal, QString("not an XML property list"));
  // A byte-order mark and a newline before the XML declaration still count as XML. On success
  // refusal is left empty.
  auto d = NSDictionary::dictionaryWithPropertyListData("\xEF\xBB\xBF\n" + bytes(latestXml("2.0")), true, &refusal);
  ASSERT_TRUE(d);
  EXPECT_EQ(refusal, QString());
  EXPECT_EQ(d->value("ZorvanLatestVersion"), QVariant(QString("2.0")));
}

// ---- fetching ----

TEST(DictionaryFromURL, FetchesAListAndFollowsRedirects) {
  // Tls::Off by default, so base() is an http address.
  TestHttpServer server;
  server.set("/zorvan/versions.plist", {200, latestXml("2.0")});
  // An absolute Location back to the same server, with an empty body.
  server.set("/moved", {301, "", "Location: " + server.base() + "/zorvan/versions.plist\r\n"});
  for (const char *path : {"/zorvan/versions.plist", "/moved"}) {
    auto d = fetch(server.base() + path);
    ASSERT_TRUE(d) << path;
    EXPECT_EQ(d->value("ZorvanLatestVersion"), QVariant(QString("2.0")));
  }
}

TEST(DictionaryFromURL, EveryFailureGivesNone) {
  TestHttpServer server;
  const std::string list = latestXml("2.0");
  server.set("/not-found", {404, list});
  server.set("/server-error", {500, list});
  server.set("/garbage", {200, "\x01\x02 garbage \xfe"});
  server.set("/empty", {200, ""});
  server.set("/to-file", {302, "", "Location: file:///etc/hostname\r\n"});
  server.set("/loop", {302, "", "Location: /loop\r\n"});
  // 2^20 + 1 spaces after the list put it past 1 MiB. /big sends a Content-Length and
  // /big-no-length ends at connection close, so both ways of learning the size are covered.
  std::string big = latestXml("2.0") + std::string((1 << 20) + 1, ' ');
  server.set("/big", {200, big});
  server.set("/big-no-length", {200, big, "", false});
  // Error statuses are refused even with a valid list body. /to-file leaves http for a local file.
  // /loop redirects to itself until a redirect limit stops it. /nothing-here is unset, so it gets
  // 404.
  for (const char *path : {"/not-found", "/server-error", "/garbage", "/empty", "/to-file", "/loop", "/big",
                           "/big-no-length", "/nothing-here"})
    EXPECT_FALSE(fetch(server.base() + path)) << path;
}

// A server that moves its list to https (the default address is http) is followed there, to any host; an
// https address never leads down to http, not even after a step up.
TEST(DictionaryFromURL, RedirectsGoUpToHttpsButNeverDown) {
  TestHttpServer plain;
  TestHttpServer secure(TestHttpServer::Tls::On);
  NSDictionary::FetchLimits limits;
  // The secure server's certificate is made afresh, so only this caFile lets the client trust it.
  limits.caFile = QString::fromStdString(secure.caFile());
  const std::string list = latestXml("2.0");
  plain.set("/zorvan/versions.plist", {200, list});
  plain.set("/up", {301, "", "Location: " + secure.baseFor("localhost") + "/zorvan/versions.plist\r\n"});
  plain.set("/up-then-down", {302, "", "Location: " + secure.base() + "/down\r\n"});
  // The ftp address uses plain's own port, so any attempt to follow it would show in
  // plain.connectionCount().
  plain.set("/to-ftp", {302, "", "Location: ftp://127.0.0.1:" + std::to_string(plain.port()) + "/x\r\n"});
  secure.set("/zorvan/versions.plist", {200, list});
  secure.set("/moved", {308, "", "Location: /zorvan/versions.plist\r\n"});
  secure.set("/down", {302, "", "Location: " + plain.base() + "/zorvan/versions.plist\r\n"});

  for (const std::string &address : {plain.base() + "/up", secure.base() + "/moved"}) {
    auto d = fetch(address, limits);
    ASSERT_TRUE(d) << address;
    EXPECT_EQ(d->value("ZorvanLatestVersion"), QVariant(QString("2.0")));
  }
  // The first path comes from plain's /up; /moved and its relative redirect account for the other
  // two.
  EXPECT_EQ(secure.requestedPaths(), (std::vector<std::string>{"/zorvan/versions.plist", "/moved",
                                                               "/zorvan/versions.plist"}));

  // Snapshot taken after /up, so the counts below are relative to it.
  const int plainBefore = plain.connectionCount();
  EXPECT_FALSE(fetch(secure.base() + "/down", limits));
  // plain /up-then-down leads to secure /down, which leads back to plain. Only the first request
  // reaches plain: one more connection, and requestCount goes from 1 to 2.
  EXPECT_FALSE(fetch(plain.base() + "/up-then-down", limits));
  EXPECT_EQ(plain.requestCount(), 2);  // "/up" above and "/up-then-down": nothing came back down
  EXPECT_EQ(plain.connectionCount(), plainBefore + 1);
  // One connection for /to-ftp itself; the ftp Location adds none.
  EXPECT_FALSE(fetch(plain.base() + "/to-ftp", limits));
  EXPECT_EQ(plain.connectionCount(), plainBefore + 2);  // the ftp address is not even tried

  // An https server whose certificate is not trusted gives none, redirected to or not.
  EXPECT_FALSE(fetch(plain.base() + "/up"));
}

TEST(DictionaryFromURL, AListJustUnderTheSizeLimitIsRead) {
  TestHttpServer server;
  std::string list = latestXml("2.0");
  // The body is exactly 1 << 20 bytes with no Content-Length. That size is accepted, while /big
  // above, one or more bytes longer, is not: the limit is inclusive.
  list += std::string((1 << 20) - list.size(), ' ');
  server.set("/full", {200, list, "", false});
  EXPECT_TRUE(fetch(server.base() + "/full"));
}

TEST(DictionaryFromURL, NoServerAndOtherSchemesGiveNone) {
  int port;
  { TestHttpServer gone; port = gone.port(); }  // a port where nothing listens any more
  EXPECT_FALSE(fetch("http://127.0.0.1:" + std::to_string(port) + "/zorvan/versions.plist"));

  QTemporaryDir dir;
  QFile f(dir.filePath("versions.plist"));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes(latestXml("2.0")));
  f.close();
  // A file URL is refused even though the file holds a valid list.
  EXPECT_FALSE(NSDictionary::dictionaryWithContentsOfURL(QUrl::fromLocalFile(f.fileName())));
}

TEST(DictionaryFromURL, AServerThatNeverAnswersIsGivenUpAfterTheTimeOut) {
  TestHttpServer server;
  // hang is true: the connection is taken and never answered.
  server.set("/silent", {200, "", "", true, true});
  NSDictionary::FetchLimits limits;
  limits.timeout = std::chrono::milliseconds(300);
  EXPECT_FALSE(fetch(server.base() + "/silent", limits));
  // One request was read in full, so the fetch failed on the 300 ms timeout, not on connecting.
  EXPECT_EQ(server.requestCount(), 1);
}

// ---- the check ----

TEST(UpdatesText, ShowsAnyOtherStringAndNothingElse) {
  const std::optional<QString> ours = QString("1.0.0");
  struct Case {
    QVariant listed;
    const char *text;  // null: nothing shown
  } cases[] = {
      {QString("1.0.0"), nullptr},
      {QString("1.1.0"), "The latest version is: Zorvan 1.1.0"},
      {QString("0.9"), "The latest version is: Zorvan 0.9"},
      {QString("1.0.0B"), "The latest version is: Zorvan 1.0.0B"},
      {QString("2.0-rc.1+build-7"), "The latest version is: Zorvan 2.0-rc.1+build-7"},
      {QString(32, 'v'), "The latest version is: Zorvan vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv"},
      // What the window would lay out, were it shown, is only ever a short version text.
      {QString(33, 'v'), nullptr},
      {QString("1.0.0 "), nullptr},
      {QString(""), nullptr},
      {QString("%@ %1 %d"), nullptr},
      {QString("2.0\n3.0"), nullptr},
      {QString::fromUtf8("2.0\u202E0.1"), nullptr},  // a right-to-left override
      {QString::fromUtf8("\u0662.\u0660"), nullptr},    // Arabic-Indic digits
      {QString(1 << 20, 'x'), nullptr},
      {QVariant(qint64(2)), nullptr},
      {QVariant(1.0), nullptr},
      {QVariant(true), nullptr},
      {QVariant(QVariantList{QString("2.0")}), nullptr},
      {QVariant(QVariantMap{{"ZorvanLatestVersion", QString("2.0")}}), nullptr},
  };
  // The comparison is by text, not by order: 0.9 and 1.0.0B are shown because they differ. Strings
  // up to 32 characters pass and 33 do not. Spaces, format specifiers, line breaks, bidi controls,
  // non-ASCII digits and non-string values are never shown.
  for (const Case &c : cases) {
    auto text = zorvanUpdatesText(QVariantMap{{"ZorvanLatestVersion", c.listed}}, ours);
    if (c.text)
      EXPECT_EQ(text, std::optional<QString>(QString(c.text))) << c.listed.toString().toStdString();
    else
      EXPECT_FALSE(text) << c.listed.toString().toStdString();
  }
  // No dictionary at all gives no text.
  EXPECT_FALSE(zorvanUpdatesText(std::nullopt, ours));
  // Key lookup is case-sensitive, so a lowercase first letter finds nothing.
  EXPECT_FALSE(zorvanUpdatesText(QVariantMap{{"zorvanLatestVersion", QString("2.0")}}, ours));
  // With no version of ours, every listed one is another.
  EXPECT_EQ(zorvanUpdatesText(QVariantMap{{"ZorvanLatestVersion", QString("1.0.0")}}, std::nullopt),
            std::optional<QString>("The latest version is: Zorvan 1.0.0"));
}

TEST(UpdateServer, TheEnvironmentOverridesTheBuildSetting) {
  ::unsetenv("ZORVAN_UPDATE_SERVER");
  // Unset and empty both fall back to the default compiled into the build.
  EXPECT_EQ(zorvanUpdateServer(), QString(ZORVAN_UPDATE_SERVER_DEFAULT));
  ::setenv("ZORVAN_UPDATE_SERVER", "", 1);
  EXPECT_EQ(zorvanUpdateServer(), QString(ZORVAN_UPDATE_SERVER_DEFAULT));
  ::setenv("ZORVAN_UPDATE_SERVER", "http://127.0.0.1:9", 1);
  // Both addresses are the server base plus a fixed path.
  EXPECT_EQ(zorvanVersionListAddress(), QString("http://127.0.0.1:9/zorvan/versions.plist"));
  EXPECT_EQ(zorvanUpdatePageAddress(), QString("http://127.0.0.1:9/zorvan/updates.html"));
  ::unsetenv("ZORVAN_UPDATE_SERVER");
}

TEST(CheckVersionList, FetchesTheListFromTheServerAndCompares) {
  // The check reads ZORVAN_UPDATE_SERVER on each call, so setting it after the server starts
  // points every check below at it.
  TestHttpServer server;
  ::setenv("ZORVAN_UPDATE_SERVER", server.base().c_str(), 1);
  const std::optional<QString> ours = QString("1.0.0");
  struct Case {
    const char *what;
    TestHttpServer::Answer answer;
    const char *text;
  } cases[] = {
      {"our version", {200, latestXml("1.0.0")}, nullptr},
      {"a newer one", {200, latestXml("1.2")}, "The latest version is: Zorvan 1.2"},
      // A version list is XML: a binary one is refused unread.
      {"binary, another", {200, binaryPlist("ZorvanLatestVersion", "0.5")}, nullptr},
      {"no entry", {200, xmlPlist("<dict><key>Other</key><string>2.0</string></dict>")}, nullptr},
      {"a number", {200, xmlPlist("<dict><key>ZorvanLatestVersion</key><real>2.0</real></dict>")}, nullptr},
      {"not a list", {200, "<html>2.0</html>"}, nullptr},
      {"an error answer", {404, latestXml("2.0")}, nullptr},
  };
  int requests = 0;
  for (const Case &c : cases) {
    server.set("/zorvan/versions.plist", c.answer);
    auto text = zorvanCheckVersionList(ours);
    // Exactly one request per check, even for a binary body, a refused body or a 404.
    EXPECT_EQ(server.requestCount(), ++requests) << c.what;
    if (c.text)
      EXPECT_EQ(text, std::optional<QString>(QString(c.text))) << c.what;
    else
      EXPECT_FALSE(text) << c.what;
  }
  EXPECT_EQ(server.requestedPaths().back(), "/zorvan/versions.plist");
  ::unsetenv("ZORVAN_UPDATE_SERVER");
}

// What the server sent and the check refused is logged in one line each; a server that cannot be reached
// is not.
TEST(CheckVersionList, RefusesWhatNoVersionListIsAndSaysSo) {
  TestHttpServer server;
  ::setenv("ZORVAN_UPDATE_SERVER", server.base().c_str(), 1);
  std::vector<std::string> log;
  NSLogSetObserver([&log](const std::string &line) { log.push_back(line); });
  std::string padded = latestXml("2.0");
  // Inserting a cap's worth of spaces puts the list over the cap by its own length. justUnder pads
  // to exactly kZorvanVersionListMaxBytes.
  padded.insert(padded.find("<dict>"), size_t(kZorvanVersionListMaxBytes), ' ');
  std::string justUnder = latestXml("2.0");
  justUnder.insert(justUnder.find("<dict>"), size_t(kZorvanVersionListMaxBytes) - justUnder.size(), ' ');
  struct Case {
    const char *what;
    std::string body;
    const char *logged;  // null: nothing logged
    bool shown;
  } cases[] = {
      {"nested binary arrays", nested_plist::binary(110000),
       "update check: the version list was refused (larger than allowed)", false},
      {"a few nested binary arrays", nested_plist::binary(20),
       "update check: the version list was refused (not an XML property list)", false},
      {"binary", binaryPlist("ZorvanLatestVersion", "2.0"),
       "update check: the version list was refused (not an XML property list)", false},
      {"over the cap", padded, "update check: the version list was refused (larger than allowed)", false},
      {"a megabyte of version text", latestXml(std::string(1 << 20, 'x')),
       "update check: the version list was refused (larger than allowed)", false},
      {"text that is no version", latestXml("2.0&#x202E;\n9"),
       "update check: the listed version was refused (not a short version text)", false},
      {"just under the cap", justUnder, nullptr, true},
  };
  for (const Case &c : cases) {
    log.clear();
    server.set("/zorvan/versions.plist", {200, c.body});
    auto text = zorvanCheckVersionList(QString("1.0.0"));
    EXPECT_EQ(text.has_value(), c.shown) << c.what;
    if (c.logged)
      EXPECT_EQ(log, std::vector<std::string>{c.logged}) << c.what;
    else
      EXPECT_TRUE(log.empty()) << c.what;
  }
  // Nothing listens on this port any more; an unreachable server must log nothing.
  int port;
  { TestHttpServer gone; port = gone.port(); }
  ::setenv("ZORVAN_UPDATE_SERVER", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
  log.clear();
  EXPECT_FALSE(zorvanCheckVersionList(QString("1.0.0")));
  EXPECT_TRUE(log.empty());
  // The observer captures the local log by reference, so it must be cleared before the vector goes
  // out of scope.
  NSLogSetObserver(nullptr);
  ::unsetenv("ZORVAN_UPDATE_SERVER");
}

TEST(UpdateServer, TheBuildsAddressIsHttps) {
  // The default compiled into the build must be an https address.
  EXPECT_TRUE(QString(ZORVAN_UPDATE_SERVER_DEFAULT).startsWith("https://")) << ZORVAN_UPDATE_SERVER_DEFAULT;
}
