// AC-3 sound through the outside programs: a DVD-style input with AC-3 sound, in a folder and under a name that
// a command interpreter would read, goes through extract_a52 and a52dec beside the program, and the
// conversion gets their AIFF file; the temporary files are gone afterwards.
#include <QtTest>

#include <filesystem>
#include <mutex>

#include "ZorvanController.h"
#include "fake_engine.h"
#include "ns_defaults.h"
#include "zorvan_qtest.h"

namespace fs = std::filesystem;

// SoundTest drives one batch of two inputs through the main controller; c is the controller that
// initTestCase takes from the loaded main interface, and the test method uses it afterwards.
class SoundTest : public QObject {
  Q_OBJECT
  ZorvanController *c = nullptr;

 private slots:
  void initTestCase() {
    ZorvanLoadMainNib(NSApplication::sharedApplication());
    c = ZorvanMainController();
    // The conversion starts extract_a52 from the application's own folder, as the logged command
    // below shows, so the test stops here if the helper is not there and executable.
    QVERIFY(QFileInfo(QCoreApplication::applicationDirPath() + "/extract_a52").isExecutable());
  }

  void ac3SoundIsDecodedByTheOutsidePrograms() {
    // Both folder names carry blanks, quotes, dollar signs or backticks; if a shell expanded them,
    // the paths in the logged commands and in the engine's calls would no longer match these
    // strings.
    QString out = QDir::homePath() + "/out $HOME 'x'";
    QString in = QDir::homePath() + "/in \"it's\" $PATH `id`";
    fs::create_directories(out.toStdString());
    fs::create_directories(in.toStdString());
    QString vob = in + "/my clip; $(ls) *.vob";
    fs::copy_file(ZORVAN_FIXTURE_DIR "/vob_ac3.vob", vob.toStdString());
    QString mp2 = in + "/plain.mpg";
    fs::copy_file(ZORVAN_FIXTURE_DIR "/ps_mp2.mpg", mp2.toStdString());
    // The engine is reset so that no earlier call counts; each input is keyed by its encoded
    // file-system name, the bytes the engine is handed, and only the vob input is marked as
    // holding AC-3 sound, with 60 frames.
    fakeEngineReset();
    FakeInput ac3;
    ac3.ac3 = 1;
    ac3.frames = 60;
    fakeEngineSet(QFile::encodeName(vob).toStdString(), ac3);
    fakeEngineSet(QFile::encodeName(mp2).toStdString(), FakeInput());
    NSUserDefaults::standardUserDefaults()->setObjectForKey(out, "outputFolder");

    QStringList statuses;
    // Only non-empty texts are kept, in the order they were set, so the sequence check below sees
    // each step once.
    connect(c->_progressStatusTextField, &NSTextField::stringValueChanged, this, [&](const QString &v) {
      if (!v.isEmpty()) statuses << v;
    });
    std::mutex lock;
    QStringList logs;
    // The observer may be called from another thread than the test's, so each append is taken
    // under the lock.
    NSLogSetObserver([&](const std::string &t) {
      std::lock_guard<std::mutex> g(lock);
      logs << QString::fromStdString(t);
    });
    c->zorvanTakeRequest({mp2, vob});
    QTRY_VERIFY_WITH_TIMEOUT(!c->zorvanBatchRunning(), 60000);
    // The observer is cleared before the logs are read, so nothing appends while the loops below
    // walk them.
    NSLogSetObserver(nullptr);

    const QString project = out + "/DV Project 1";
    int extracting = int(statuses.indexOf("Extracting AC3 audio"));
    // The extraction status must exist and must not be the first one: at least one status comes
    // before it.
    QVERIFY(extracting > 0);
    QCOMPARE(statuses.mid(extracting, 3), QStringList({"Extracting AC3 audio", "Decoding AC3 audio",
                                                       "Converting " + project + "/Media/my clip; $(ls) *.dv"}));
    QCOMPARE(statuses.filter("AC3").size(), 2);  // the plain input started no program

    QStringList soundLogs;
    for (const QString &l : logs)
      if (l.startsWith("extract ") || l.startsWith("decode ")) soundLogs << l;
    QCOMPARE(soundLogs.size(), 4);
    QVERIFY(soundLogs[0].startsWith("extract command is \"" + QCoreApplication::applicationDirPath() + "/extract_a52\""));
    // The input path is quoted whole, and extract's output is sent with ">" to a file in the
    // project folder whose name begins with a52_extract-.
    QVERIFY(soundLogs[0].contains("/my clip; $(ls) *.vob\" > \"" + project + "/a52_extract-"));
    QVERIFY(soundLogs[1].startsWith("decode command is \"" + QCoreApplication::applicationDirPath() + "/a52dec\" \"-o\" \"aif\""));
    QCOMPARE(soundLogs[2], QString("extract returned 0"));
    QCOMPARE(soundLogs[3], QString("decode returned 0"));

    auto calls = fakeEngineCalls();
    // There is one engine call per input, in request order: the plain input comes first and gets
    // no AIF; the vob comes second and gets one.
    QCOMPARE(int(calls.size()), 2);
    QVERIFY(!calls[0].hasAif);
    QVERIFY(calls[1].hasAif);
    QVERIFY(calls[1].aifExisted);
    // The file existed when the engine was called, and it begins with the FORM chunk id that every
    // AIFF file starts with.
    QCOMPARE(calls[1].aifHead, std::string("FORM"));
    // About two seconds of 48 kHz 16-bit stereo: the input's sound reached the decoder through the odd path.
    QVERIFY2(calls[1].aifSize > 300000, std::to_string(calls[1].aifSize).c_str());
    QVERIFY(QString::fromStdString(calls[1].aif).startsWith(QFile::encodeName(project + "/a52_extract-")));
    QVERIFY(QString::fromStdString(calls[1].aif).endsWith(".aif"));

    // rfind with position 0 is a prefix test: no a52_extract- file may remain in the project
    // folder after the batch.
    for (const auto &e : fs::directory_iterator(project.toStdString()))
      QVERIFY2(e.path().filename().string().rfind("a52_extract-", 0) != 0, e.path().c_str());
  }
};

ZORVAN_QTEST_MAIN(SoundTest)
#include "sound_test.moc"
