// The batch rules as plain functions: folder expansion, the preflight message, output names, frame counts,
// splitting, the project file's text, and the outside programs' start.
#include <QRegularExpression>
#include <QtTest>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "ns_defaults.h"
#include "ns_foundation.h"
#include "zorvan_ac3_sound.h"
#include "zorvan_clips.h"
#include "zorvan_defaults.h"
#include "zorvan_preflight.h"
#include "zorvan_project_file.h"
#include "zorvan_project_folder.h"
#include "zorvan_qtest.h"

namespace fs = std::filesystem;

namespace {

void writeBytes(const QString &path, int64_t size) {
  fs::create_directories(fs::path(path.toStdString()).parent_path());
  std::ofstream out(path.toStdString(), std::ios::binary);
  // A byte pattern that tells where in the whole file each byte came from.
  for (int64_t i = 0; i < size; i++) out.put(char(i * 7 + i / 251));
}

}  // namespace

class BatchTest : public QObject {
  Q_OBJECT

 private slots:
  void folderExpansionTakesVisibleEntriesAtAnyDepth() {
    QString dir = freshFolder("dropped");
    for (const char *f : {"a.mpg", ".DS_Store", "sub/b.mpg", "sub/.c.mpg", ".hidden/d.mpg"}) writeBytes(dir + "/" + f, 1);
    QString loose = freshFolder("loose") + "/.dotted.mpg";
    writeBytes(loose, 1);
    QString missing = dir + "/nothing-here.mpg";
    QString empty = freshFolder("empty");
    QStringList got = zorvanExpandDroppedPaths({dir, missing, loose, empty, loose});
    QCOMPARE(got, QStringList({dir + "/.hidden/d.mpg", dir + "/a.mpg", dir + "/sub", dir + "/sub/b.mpg", missing,
                               loose, loose}));
    QVERIFY(zorvanExpandDroppedPaths({}).isEmpty());
  }

  void preflightMessage() {
    QCOMPARE(zorvanPreflightMessage({"/in/bad.txt"}, {"/in/a.mpg", "/in/b 50%d.mpg"}),
             QString("1 file cannot be decoded; 2 files will be converted.\n\n"
                     "There was a problem decoding the following files:\n\t/in/bad.txt\n\nClick OK to ignore these "
                     "files and convert:\n\t/in/a.mpg\n\t/in/b 50%d.mpg\n"));
    QCOMPARE(zorvanPreflightMessage({"/in/bad.txt", "/in/sub"}, {}),
             QString("2 files cannot be decoded.\n\n"
                     "There was a problem decoding the following files:\n\t/in/bad.txt\n\t/in/sub\n"));
    QCOMPARE(zorvanProjectFolderName(4), QString("DV Project 4"));
  }

  void outputNamesNeverReplaceAnEarlierFile() {
    ZorvanOutputNames names;
    QCOMPARE(names.reserveBaseName("a"), QString("a"));
    QCOMPARE(names.reserveBaseName("a"), QString("a 2"));
    QCOMPARE(names.reserveBaseName("A"), QString("A 3"));  // one name to a file system that ignores case
    QCOMPARE(names.reserveBaseName("clip"), QString("clip"));
    // "a-0.dv" exists already: the pieces of a split "a" move to "a 2-0.dv", "a 2-1.dv" ... unless taken too.
    ZorvanOutputNames split;
    QCOMPARE(split.reserveBaseName("a-0"), QString("a-0"));
    QCOMPARE(split.reserveBaseName("a"), QString("a"));
    QCOMPARE(split.reservePieceBaseName("a", 2), QString("a 2"));
    QVERIFY(split.isTaken("a 2-1.dv"));
    // And a later input named like a piece does not replace it.
    QCOMPARE(split.reserveBaseName("a 2-0"), QString("a 2-0 2"));
    QCOMPARE(split.reservePieceBaseName("Trip", 3), QString("Trip"));
  }

  void frameCountsIgnoreATrailingPart() {
    QCOMPARE(zorvanFrameCount(1000000, kDVFrameBytesNTSC), 8);
    QCOMPARE(zorvanFrameCount(int64_t(14001) * 144000, kDVFrameBytesPAL), 14001);
    QCOMPARE(zorvanFrameCount(int64_t(50000) * 120000, kDVFrameBytesNTSC), 50000);
    QCOMPARE(zorvanFrameCount(0, kDVFrameBytesNTSC), 0);
    QCOMPARE(zorvanFrameCount(119999, kDVFrameBytesNTSC), 0);
  }

  void splitFilesDefaultCountsAMissingValueAsOn() {
    NSUserDefaults *d = NSUserDefaults::standardUserDefaults();
    d->removePersistentDomainForTesting();
    QVERIFY(ZorvanDefaults::splitFiles());
    d->setBoolForKey(false, "splitFiles");
    QVERIFY(!ZorvanDefaults::splitFiles());
    d->setBoolForKey(true, "splitFiles");
    QVERIFY(ZorvanDefaults::splitFiles());
  }

  // The pieces of 14000 frames, with a frame of four bytes so that the files stay small.
  void split_data() {
    QTest::addColumn<int>("frames");
    QTest::addColumn<int>("extra");
    QTest::addColumn<QList<int>>("pieceFrames");
    QTest::addColumn<QList<int>>("pieceBytes");
    QTest::newRow("14001 frames") << 14001 << 0 << QList<int>{14000, 1} << QList<int>{56000, 4};
    QTest::newRow("30000 frames") << 30000 << 0 << QList<int>{14000, 14000, 2000} << QList<int>{56000, 56000, 8000};
    QTest::newRow("20000 frames and a trailing part") << 20000 << 3 << QList<int>{14000, 6000}
                                                      << QList<int>{56000, 24003};
    QTest::newRow("28000 frames and a trailing part in no piece") << 28000 << 3 << QList<int>{14000, 14000}
                                                                  << QList<int>{56000, 56000};
  }
  void split() {
    QFETCH(int, frames);
    QFETCH(int, extra);
    QFETCH(QList<int>, pieceFrames);
    QFETCH(QList<int>, pieceBytes);
    const int frameBytes = 4;
    QString media = freshFolder("split/Media");
    QString whole = media + "/My Trip.dv";
    int64_t size = int64_t(frames) * frameBytes + extra;
    writeBytes(whole, size);
    QByteArray original = readAll(whole);

    QStringList statuses;
    std::vector<std::string> logs;
    std::mutex logLock;
    NSLogSetObserver([&](const std::string &t) {
      std::lock_guard<std::mutex> g(logLock);
      logs.push_back(t);
    });
    std::vector<ZorvanClip> pieces;
    QVERIFY(zorvanSplitDVFile(whole, media, "My Trip", size, zorvanFrameCount(size, frameBytes), frameBytes,
                              kZorvanSplitFrameCount, [&](const QString &s) { statuses << s; }, &pieces));
    NSLogSetObserver(nullptr);

    QCOMPARE(int(pieces.size()), pieceFrames.size());
    QByteArray joined;
    int remaining = frames;
    for (int i = 0; i < pieceFrames.size(); i++) {
      QString name = QString("My Trip-%1").arg(i);
      QCOMPARE(pieces[size_t(i)].name, name);
      QCOMPARE(pieces[size_t(i)].fileName, name + ".dv");
      QCOMPARE(pieces[size_t(i)].frames, pieceFrames[i]);
      QCOMPARE(statuses[i], "Splitting " + media + "/" + name + ".dv");
      QByteArray piece = readAll(media + "/" + name + ".dv");
      QCOMPARE(int(piece.size()), pieceBytes[i]);
      joined += piece;
      QCOMPARE(QString::fromStdString(logs[size_t(i)]),
               QString("splitting: file size %1, frame count %2, bytesCopied %3, fileno %4")
                   .arg(size)
                   .arg(remaining)
                   .arg(pieceBytes[i])
                   .arg(i));
      remaining -= pieceFrames[i];
    }
    QVERIFY(original.startsWith(joined));  // the pieces follow each other in the whole file
    QVERIFY(fs::exists(whole.toStdString()));  // removing it is the caller's step
  }

  void aSplitThatCannotBeMadeWholeLeavesTheFileAsItWas() {
    const int frameBytes = 4;
    QString media = freshFolder("split-fail/Media");
    QString whole = media + "/clip.dv";
    writeBytes(whole, 15000 * frameBytes);
    std::vector<ZorvanClip> pieces;
    // Measured longer than it is: the third piece would get no frame.
    QVERIFY(!zorvanSplitDVFile(whole, media, "clip", 30000 * frameBytes, 30000, frameBytes, kZorvanSplitFrameCount,
                               nullptr, &pieces));
    QVERIFY(pieces.empty());
    QCOMPARE(QDir(media).entryList(QDir::Files), QStringList({"clip.dv"}));
    QCOMPARE(readAll(whole).size(), qsizetype(15000 * frameBytes));
    // No folder for the pieces, and a whole file that cannot be read.
    QVERIFY(!zorvanSplitDVFile(whole, media + "/gone", "clip", 15000 * frameBytes, 15000, frameBytes,
                               kZorvanSplitFrameCount, nullptr, &pieces));
    QVERIFY(!zorvanSplitDVFile(media + "/none.dv", media, "none", 15000 * frameBytes, 15000, frameBytes,
                               kZorvanSplitFrameCount, nullptr, &pieces));
    QCOMPARE(QDir(media).entryList(QDir::Files), QStringList({"clip.dv"}));
  }

  void clipStepSplitsOnlyLongFilesAndLosesNothing() {
    ZorvanClipGeometry tiny;  // frames of 4 (NTSC) and 5 (PAL) bytes, pieces of 14000 frames
    tiny.ntscFrameBytes = 4;
    tiny.palFrameBytes = 5;
    QString media = freshFolder("clips/Media");
    auto names = [](const std::vector<ZorvanClip> &clips) {
      QStringList out;
      for (const ZorvanClip &c : clips) out << QString("%1|%2|%3").arg(c.name, c.fileName).arg(c.frames);
      return out;
    };
    std::vector<std::string> logs;
    std::mutex logLock;
    NSLogSetObserver([&](const std::string &t) {
      std::lock_guard<std::mutex> g(logLock);
      if (t.rfind("file byte count", 0) == 0) logs.push_back(t);
    });
    ZorvanOutputNames reserved;

    // Long, split on: pieces, and the whole file is gone.
    writeBytes(media + "/Trip.dv", 30000 * 4);
    QCOMPARE(names(zorvanClipStep(media + "/Trip.dv", media, reserved.reserveBaseName("Trip"), "Trip.dv", false, true,
                                  &reserved, nullptr, tiny)),
             QStringList({"Trip-0|Trip-0.dv|14000", "Trip-1|Trip-1.dv|14000", "Trip-2|Trip-2.dv|2000"}));
    QVERIFY(!QFileInfo::exists(media + "/Trip.dv"));
    // Exactly 14000 frames, or splitting off: one clip, the file stays.
    writeBytes(media + "/even.dv", 14000 * 4);
    QCOMPARE(names(zorvanClipStep(media + "/even.dv", media, "even", "even.dv", false, true, &reserved, nullptr, tiny)),
             QStringList({"even|even.dv|14000"}));
    writeBytes(media + "/long.dv", 50000 * 4);
    QCOMPARE(names(zorvanClipStep(media + "/long.dv", media, "long", "long.dv", false, false, &reserved, nullptr, tiny)),
             QStringList({"long|long.dv|50000"}));
    QVERIFY(QFileInfo::exists(media + "/long.dv"));
    // A conversion that wrote nothing: a clip of no frames.
    QCOMPARE(names(zorvanClipStep(media + "/none.dv", media, "none", "none.dv", false, true, &reserved, nullptr, tiny)),
             QStringList({"none|none.dv|0"}));
    // PAL frames are measured by their own size.
    writeBytes(media + "/pal.dv", 14001 * 5);
    QCOMPARE(names(zorvanClipStep(media + "/pal.dv", media, "pal", "pal.dv", true, true, &reserved, nullptr, tiny)),
             QStringList({"pal-0|pal-0.dv|14000", "pal-1|pal-1.dv|1"}));
    QCOMPARE(QFileInfo(media + "/pal-1.dv").size(), 5);
    // An earlier input's "a-0.dv" is not replaced by a piece of "a".
    writeBytes(media + "/a-0.dv", 7);
    reserved.reserveBaseName("a-0");
    writeBytes(media + "/a.dv", 14001 * 4);
    QCOMPARE(names(zorvanClipStep(media + "/a.dv", media, reserved.reserveBaseName("a"), "a.dv", false, true, &reserved,
                                  nullptr, tiny)),
             QStringList({"a 2-0|a 2-0.dv|14000", "a 2-1|a 2-1.dv|1"}));
    QCOMPARE(QFileInfo(media + "/a-0.dv").size(), 7);
    // A split that cannot be made: the whole file stays and is the clip.
    writeBytes(media + "/kept.dv", 20000 * 4);
    QCOMPARE(names(zorvanClipStep(media + "/kept.dv", media + "/gone", "kept", "kept.dv", false, true, &reserved,
                                  nullptr, tiny)),
             QStringList({"kept|kept.dv|20000"}));
    QCOMPARE(QFileInfo(media + "/kept.dv").size(), 20000 * 4);
    NSLogSetObserver(nullptr);
    QCOMPARE(logs.front(), std::string("file byte count is 120000, frame count is 30000"));
    QCOMPARE(logs.size(), size_t(7));
  }

  void projectFileText() {
    QCOMPARE(zorvanProjectFileHeader(1).toUtf8().size(), 159);
    QCOMPARE(zorvanProjectFileHeader(0).toUtf8().size(), 160);
    QVERIFY(zorvanProjectFileHeader(3).contains("\rVideoStandard: PAL\r"));
    QCOMPARE(zorvanProjectFileHeader(0),
             QString("iMovie Project File\r\rExternal Version: 3.0\rVersion: 0.9\r\rVolumeMarkerVersion: 1\r"
                     "VideoStandard: NTSC\rProjectSelection: 0 -1 -1\rPlayHead: 0\rAudioTrackMute: 0 0 0\r"));

    QString list;
    zorvanAppendClipEntry(&list, "Trip", "Trip.dv", 1800, 0, 123456.5);
    QCOMPARE(list, QString("Shelf: Trip\r  File: Trip.dv\r  Frames: 1800 In:0 Out:1800 Thumb:0\r"
                           "  ShelfXY: 0 0\r  Timestamp: 123456.500000\r"));
    list.clear();
    zorvanAppendClipEntry(&list, "My Summer Trip", "My Summer Trip.dv", 5, 0, 1.0);
    QVERIFY(list.startsWith("Shelf: My Summer Trip\r  File: My:Summer:Trip.dv\r"));

    list.clear();
    for (int k = 0; k < 7; k++) zorvanAppendClipEntry(&list, "c", "c.dv", 1, k, 0.0);
    QStringList xy;
    for (const QString &line : list.split('\r'))
      if (line.startsWith("  ShelfXY: ")) xy << line.mid(11);
    QCOMPARE(xy, QStringList({"0 0", "1 0", "2 0", "0 1", "1 1", "2 1", "0 2"}));

    QString names;
    zorvanAppendClipEntry(&names, QString::fromUtf8("Café 100% %@"), QString::fromUtf8("Café 100% %@.dv"), 2, 0, 0.0);
    QByteArray bytes = zorvanProjectFileBytes(0, names);
    QVERIFY(!bytes.contains('\n'));
    QVERIFY(bytes.contains(QString::fromUtf8("Shelf: Café 100% %@\r  File: Café:100%:%@.dv\r").toUtf8()));

    // Used to let a name write records of its own: CR ends every line of the file. Every control character
    // and line break becomes "?", and the clip stays one entry of five lines.
    const struct {
      QString name;
      QString shown;
    } controls[] = {
        {"a\rShelf: evil\r  File: evil.dv", "a?Shelf: evil?  File: evil.dv"},
        {"line\nfeed\ttab\x01\x7f", "line?feed?tab??"},
        {QString::fromUtf8("next\u0085line\u2028sep\u2029par"), "next?line?sep?par"},
    };
    for (const auto &c : controls) {
      QString entry;
      zorvanAppendClipEntry(&entry, c.name, c.name + ".dv", 1, 0, 0.0);
      QStringList lines = entry.split('\r');
      QCOMPARE(lines.size(), 6);  // five lines, each ended by a CR
      QCOMPARE(lines[0], "Shelf: " + c.shown);
      QCOMPARE(lines[1], "  File: " + QString(c.shown).replace(' ', ':') + ".dv");
      QVERIFY(!entry.contains('\n'));
      QCOMPARE(zorvanWithoutControlCharacters(c.name), c.shown);
    }
  }

  void temporarySoundFilesAreNewAndComplete() {
    QString folder = freshFolder(QString(150, 'p') + "/" + QString(150, 'q') + "/DV Project 1 $x 'q'");
    QVERIFY(QFile::encodeName(folder).size() > 255);
    ZorvanTemporaryFile ac3 = zorvanCreateTemporaryFile(folder, ".ac3");
    ZorvanTemporaryFile aif = zorvanCreateTemporaryFile(folder, ".aif");
    QVERIFY(!ac3.path.isEmpty() && !aif.path.isEmpty());
    QVERIFY(ac3.fd >= 0 && aif.fd >= 0);
    QVERIFY(ac3.path != aif.path);
    for (const ZorvanTemporaryFile &t : {ac3, aif}) {
      QCOMPARE(stringByDeletingLastPathComponent(t.path), folder);
      QVERIFY(lastPathComponent(t.path).startsWith("a52_extract-"));
      QCOMPARE(QFileInfo(t.path).size(), 0);
      QVERIFY(::fcntl(t.fd, F_GETFD) & FD_CLOEXEC);  // never left open in the programs it is not meant for
      ::close(t.fd);
    }
    QVERIFY(ac3.path.endsWith(".ac3") && aif.path.endsWith(".aif"));
    ZorvanTemporaryFile none = zorvanCreateTemporaryFile(folder + "/missing", ".ac3");
    QVERIFY(none.path.isEmpty());
    QCOMPARE(none.fd, -1);
  }

  void programsGetTheirArgumentsWholeAndAreWaitedFor() {
    QString folder = freshFolder("run it's $HOME");
    QString out = folder + "/out \"1\".txt";
    auto runTo = [](const QByteArray &program, const QList<QByteArray> &args, const QString &path) {
      int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      int status = zorvanRunToFile(program, args, fd);
      ::close(fd);
      return status;
    };
    QList<QByteArray> args{"[%s]\n", "a b", "it's", "$HOME", "\"q\"", "back\\slash", "*", "; rm -rf x"};
    int status = runTo("/usr/bin/printf", args, out);
    QCOMPARE(status, 0);
    QCOMPARE(readAll(out), QByteArray("[a b]\n[it's]\n[$HOME]\n[\"q\"]\n[back\\slash]\n[*]\n[; rm -rf x]\n"));

    status = runTo("/bin/false", {}, out);
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 1);

    // A program that is not there: a failure status.
    status = runTo(QFile::encodeName(folder + "/extract_a52"), {"x"}, folder + "/missing.ac3");
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 127);
    QCOMPARE(QFileInfo(folder + "/missing.ac3").size(), 0);

    // The output goes through the descriptor: a link put at the name meanwhile is never written.
    const QString victim = folder + "/victim.txt", name = folder + "/through.txt";
    writeBytes(victim, 3);
    int fd = ::open(QFile::encodeName(name).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    QVERIFY(fd >= 0);
    QVERIFY(::unlink(QFile::encodeName(name).constData()) == 0);
    QVERIFY(::symlink(QFile::encodeName(victim).constData(), QFile::encodeName(name).constData()) == 0);
    QCOMPARE(zorvanRunToFile("/usr/bin/printf", {"written"}, fd), 0);
    ::close(fd);
    QCOMPARE(QFileInfo(victim).size(), 3);

    QCOMPARE(zorvanCommandDescription("/app/a52dec", {"-o", "aif", "/p/a \"b\".ac3"}, "/p/x.aif"),
             QString("\"/app/a52dec\" \"-o\" \"aif\" \"/p/a \\\"b\\\".ac3\" > \"/p/x.aif\""));
  }

  // A hung extract_a52 or a52dec used to hold the batch for ever. Stand-ins that never end (and start a
  // child of their own that never ends either) are stopped with everything they started at the time-out,
  // the input fails with one log line, and the next step is not run.
  void hungOutsideProgramsAreStopped() {
    using namespace std::chrono_literals;
    QString programs = freshFolder("hung programs");
    QString project = freshFolder("hung project");
    QString input = project + "/-s in.vob";  // named like an option: "--" keeps it the input
    writeBytes(input, 1000);
    const QString pidFile = programs + "/child.pid";
    auto standIn = [&](const QString &name, const QString &body) {
      const QString path = programs + "/" + name;
      std::ofstream(path.toStdString()) << "#!/bin/sh\n" << body.toStdString() << "\n";
      ::chmod(QFile::encodeName(path).constData(), 0755);
    };
    standIn("extract_a52", "echo \"$@\" > '" + programs + "/extract.args'\nsleep 600 &\necho $! > '" + pidFile +
                               "'\nprintf partial\nwait");
    standIn("a52dec", "touch '" + programs + "/decode.ran'");

    std::vector<std::string> log;
    NSLogSetObserver([&log](const std::string &line) { log.push_back(line); });
    QString ac3, aif;
    bool hung = false;
    const auto started = std::chrono::steady_clock::now();
    QVERIFY(!zorvanDecodeAC3(project, input, nullptr, &ac3, &aif, &hung, programs, 700ms));
    const auto took = std::chrono::steady_clock::now() - started;
    NSLogSetObserver(nullptr);
    QVERIFY(hung);
    QVERIFY(took >= 700ms && took < 10s);
    QCOMPARE(readAll(programs + "/extract.args"), QByteArray("-- " + QFile::encodeName(input) + "\n"));
    QCOMPARE(readAll(ac3), QByteArray("partial"));
    QVERIFY(!QFileInfo::exists(programs + "/decode.ran"));
    const pid_t child = pid_t(readAll(pidFile).trimmed().toInt());
    QVERIFY(child > 0);
    QTRY_VERIFY(::kill(child, 0) != 0);  // the stand-in's own child went with it
    QVERIFY(std::find_if(log.begin(), log.end(), [](const std::string &l) {
              return l.find("extract_a52 did not end within 0.7 s and was stopped;") == 0 &&
                     l.find("is not converted") != std::string::npos;
            }) != log.end());

    // A hung a52dec is stopped the same way.
    standIn("extract_a52", "printf ac3");
    standIn("a52dec", "exec sleep 600");
    log.clear();
    NSLogSetObserver([&log](const std::string &line) { log.push_back(line); });
    QVERIFY(!zorvanDecodeAC3(project, input, nullptr, &ac3, &aif, &hung, programs, 500ms));
    NSLogSetObserver(nullptr);
    QVERIFY(hung);
    QVERIFY(std::find_if(log.begin(), log.end(), [](const std::string &l) {
              return l.find("a52dec did not end within") == 0;
            }) != log.end());

    // Programs that end in time: the files are there for the conversion.
    standIn("a52dec", "printf aif");
    QVERIFY(zorvanDecodeAC3(project, input, nullptr, &ac3, &aif, &hung, programs, 10s));
    QVERIFY(!hung);
    QCOMPARE(readAll(aif), QByteArray("aif"));

    QCOMPARE(zorvanOutsideProgramTimeout(0), std::chrono::milliseconds(60s));
    QCOMPARE(zorvanOutsideProgramTimeout(int64_t(4) << 30), std::chrono::milliseconds(60s + 4096s));
  }
};

ZORVAN_QTEST_MAIN(BatchTest)
#include "batch_test.moc"
