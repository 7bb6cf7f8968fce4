// The application with its real engine, from its entry: a dropped folder of MPEG files (and one that is not)
// becomes a project folder of DV files that decode with their sound, AC-3 sound included; and the program
// itself, started as a user would, converts what it is given and takes the paths of a second start.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QPushButton>
#include <QTimer>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ZorvanController.h"
#include "dv_readback.h"
#include "http_test_server.h"
#include "nested_plist.h"
#include "ns_appkit.h"
#include "qt_movies.h"
#include "zorvan.h"
#include "started_program.h"
#include "zorvan_test_home.h"

namespace fs = std::filesystem;

namespace {

const std::string kFixtures = ZORVAN_FIXTURE_DIR;

std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string makeClipsFolder(const std::string &root, const std::vector<std::string> &names) {
  std::string clips = root + "/my clips";
  fs::create_directories(clips);
  for (const std::string &n : names) fs::copy_file(kFixtures + "/" + n, clips + "/" + n);
  return clips;
}

// What the application showed, seen from inside its event loop.
struct Observed {
  bool sheetSeen = false;
  QString sheetTitle;
  QString sheetMessage;
  QString finalStatus;
  double finalProgress = -1;
  QStringList statuses;
  bool timedOut = false;
};
Observed observed;

// The main interface description, and a person at the window: OK on the preflight sheet, then waiting for
// the batch to end before quitting.
void loadAndWatch(NSApplication *app) {
  ZorvanLoadMainNib(app);
  ZorvanController *c = ZorvanMainController();
  QObject::connect(c->_progressStatusTextField, &NSTextField::stringValueChanged, [](const QString &v) {
    if (!v.isEmpty()) observed.statuses << v;
  });
  auto *timer = new QTimer(app);
  timer->setInterval(20);
  QObject::connect(timer, &QTimer::timeout, [c, timer] {
    if (!observed.sheetSeen) {
      for (NSAlertSheet *s : c->_theMainWindow->findChildren<NSAlertSheet *>()) {
        if (!s->isVisible()) continue;
        observed.sheetSeen = true;
        observed.sheetTitle = s->title();
        observed.sheetMessage = s->message();
        s->defaultButton()->click();
      }
      return;
    }
    if (c->zorvanBatchRunning() || !c->_progressStatusTextField->stringValue().contains("Converted.")) return;
    observed.finalStatus = c->_progressStatusTextField->stringValue();
    observed.finalProgress = c->_currentConversionProgressIndicator->doubleValue();
    timer->stop();
    QCoreApplication::quit();
  });
  timer->start();
  QTimer::singleShot(400000, app, [] {
    observed.timedOut = true;
    QCoreApplication::quit();
  });
}

void expectToneOf(const std::string &dv, bool pal) {
  SCOPED_TRACE(dv);
  DvReadback r = readDvWithFFmpeg(dv);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.width, 720);
  EXPECT_EQ(r.height, pal ? 576 : 480);
  EXPECT_GT(r.frames, 0);
  EXPECT_EQ(r.fileSize % (pal ? 144000 : 120000), 0);
  EXPECT_EQ(r.fileSize / (pal ? 144000 : 120000), r.frames);
  EXPECT_EQ(r.sampleRate, 48000);
  ASSERT_EQ(r.channels, 2);
  ASSERT_GT(r.audio.size(), size_t(48000));
  // The fixtures' 440 Hz tone, not silence.
  EXPECT_GT(peakOf(r.audio), 1000);
  EXPECT_NEAR(dominantFrequency(r.audio, 2, 0, 48000, 4800, 24000), 440.0, 10.0);
  LibdvReadback l = readDvWithLibdv(dv);
  EXPECT_EQ(l.error, "");
  EXPECT_EQ(l.pal, pal ? 1 : 0);
  EXPECT_EQ(l.frames, r.frames);
  EXPECT_EQ(l.frequency, 48000);
}

// A started program with its own environment; standard error goes to a file.
StartedProgram startZorvan(const std::vector<std::string> &paths, const std::string &stderrFile) {
  std::vector<std::string> args{ZORVAN_BINARY_DIR "/app/Zorvan"};
  args.insert(args.end(), paths.begin(), paths.end());
  return startProgram(std::move(args), stderrFile, false, {{"QT_QPA_PLATFORM", "offscreen"}});
}

}  // namespace

TEST(ApplicationEndToEnd, DroppedFolderBecomesADVProject) {
  ZorvanTestHome home;
  std::string desktop = home.root() + "/home/Desktop";
  fs::create_directories(desktop);
  std::string clips = makeClipsFolder(home.root(), {"ps_mp2.mpg", "pal_mp2.mpg", "vob_ac3.vob", "not_mpeg.mp4"});

  OSErr err = EnterMovies();
  av_register_all();
  ASSERT_EQ(err, 0);
  std::string exe = "Zorvan";
  int argc = 2;
  char *argv[] = {exe.data(), clips.data(), nullptr};
  int rc = NSApplicationMain(argc, argv, loadAndWatch);
  EXPECT_EQ(rc, 0);
  ASSERT_FALSE(observed.timedOut);

  // The sheet named the refused file, and OK went on with the others.
  const QString c = QString::fromStdString(clips);
  ASSERT_TRUE(observed.sheetSeen);
  EXPECT_EQ(observed.sheetTitle, "Preflight Check");
  EXPECT_EQ(observed.sheetMessage,
            "1 file cannot be decoded; 3 files will be converted.\n\n"
            "There was a problem decoding the following files:\n\t" + c +
                "/not_mpeg.mp4\n\nClick OK to ignore these files and convert:\n\t" + c + "/pal_mp2.mpg\n\t" + c +
                "/ps_mp2.mpg\n\t" + c + "/vob_ac3.vob\n");
  EXPECT_EQ(observed.finalStatus, "DV Project 1 Converted.  Drop more files to create a new DV project");
  EXPECT_EQ(observed.finalProgress, 0.0);
  for (const char *s : {"Extracting AC3 audio", "Decoding AC3 audio", "Creating iMovie Project File"})
    EXPECT_TRUE(observed.statuses.contains(s)) << s;

  const std::string project = desktop + "/DV Project 1";
  std::vector<std::string> media;
  for (const auto &e : fs::directory_iterator(project + "/Media")) media.push_back(e.path().filename());
  std::sort(media.begin(), media.end());
  EXPECT_EQ(media, (std::vector<std::string>{"pal_mp2.dv", "ps_mp2.dv", "vob_ac3.dv"}));
  expectToneOf(project + "/Media/pal_mp2.dv", true);
  expectToneOf(project + "/Media/ps_mp2.dv", false);
  expectToneOf(project + "/Media/vob_ac3.dv", false);  // AC-3 sound, decoded by the outside programs

  std::string file = readFile(project + "/imovie project");
  EXPECT_EQ(file.find('\n'), std::string::npos);
  EXPECT_NE(file.find("\rVideoStandard: PAL\r"), std::string::npos);  // one PAL input makes the project PAL
  int shelf = 0;
  for (const std::string name : {"pal_mp2", "ps_mp2", "vob_ac3"}) {
    bool pal = name == "pal_mp2";
    long long frames = (long long)fs::file_size(project + "/Media/" + name + ".dv") / (pal ? 144000 : 120000);
    std::ostringstream entry;
    entry << "Shelf: " << name << "\r  File: " << name << ".dv\r  Frames: " << frames << " In:0 Out:" << frames
          << " Thumb:0\r  ShelfXY: " << shelf << " 0\r  Timestamp: ";
    EXPECT_NE(file.find(entry.str()), std::string::npos) << entry.str();
    shelf++;
  }
  for (const auto &e : fs::directory_iterator(project))
    EXPECT_NE(e.path().filename().string().rfind("a52_extract-", 0), 0u) << e.path();
}

TEST(ApplicationEndToEnd, ProgramConvertsItsLaunchPathsAndThoseOfASecondStart) {
  ZorvanTestHome home;
  std::string desktop = home.root() + "/home/Desktop";
  fs::create_directories(desktop);
  std::string clips = makeClipsFolder(home.root(), {"ps_mp2.mpg", "vob_ac3.vob"});
  std::string first = home.root() + "/first.err";

  // Started with a file: it converts it.
  StartedProgram running = startZorvan({clips + "/ps_mp2.mpg"}, first);
  ASSERT_TRUE(waitFor([&] { return fs::exists(desktop + "/DV Project 1/imovie project"); }, 120));
  EXPECT_EQ(fs::file_size(desktop + "/DV Project 1/Media/ps_mp2.dv") % 120000, 0u);

  // A second start hands its path over and ends; the running one makes the next project of it.
  std::string socket = home.root() + "/run/Zorvan-" + std::to_string(::getuid()) + ".socket";
  ASSERT_TRUE(fs::exists(socket));
  StartedProgram second = startZorvan({clips + "/vob_ac3.vob"}, home.root() + "/second.err");
  EXPECT_EQ(second.wait(30), 0);
  ASSERT_TRUE(waitFor([&] { return fs::exists(desktop + "/DV Project 2/imovie project"); }, 120));
  EXPECT_TRUE(fs::exists(desktop + "/DV Project 2/Media/vob_ac3.dv"));
  EXPECT_FALSE(fs::exists(desktop + "/DV Project 3"));
  running.stop();

  std::string log = readFile(first);
  EXPECT_NE(log.find("extract returned 0"), std::string::npos) << log;
  EXPECT_NE(log.find("decode returned 0"), std::string::npos) << log;
  EXPECT_EQ(log.find("error initializing QuickTime"), std::string::npos);
}

std::vector<std::string> mediaOf(const std::string &project) {
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(project + "/Media")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Used to convert a path twice: the second start, unanswered by the busy instance, removed its socket and
// converted the path as an instance of its own, and the first one converted it again once free.
TEST(ApplicationEndToEnd, AStoppedInstanceTakesTheRequestOfASecondStartOnceItRunsAgain) {
  using namespace std::chrono_literals;
  ZorvanTestHome home;
  std::string desktop = home.root() + "/home/Desktop";
  fs::create_directories(desktop);
  std::string clips = makeClipsFolder(home.root(), {"ps_mp2.mpg"});
  for (const char *name : {"one.mpg", "two.mpg", "three.mpg"}) fs::copy_file(clips + "/ps_mp2.mpg", clips + "/" + name);

  StartedProgram running = startZorvan({clips + "/one.mpg"}, home.root() + "/first.err");
  ASSERT_TRUE(waitFor([&] { return fs::exists(desktop + "/DV Project 1/imovie project"); }, 120));

  // Stopped for longer than the hand-over waits in all: the second start leaves its path and ends.
  ASSERT_EQ(::kill(running.pid, SIGSTOP), 0);
  const auto stoppedAt = std::chrono::steady_clock::now();
  StartedProgram second = startZorvan({clips + "/two.mpg"}, home.root() + "/second.err");
  EXPECT_EQ(second.wait(30), 0);
  // A time in which nothing may convert the path while the instance is stopped (the second start has ended
  // and left it in the socket); the instance stays stopped well past the second start's waits.
  std::this_thread::sleep_until(stoppedAt + 9s);
  EXPECT_FALSE(fs::exists(desktop + "/DV Project 2"));
  ASSERT_EQ(::kill(running.pid, SIGCONT), 0);
  ASSERT_TRUE(waitFor([&] { return fs::exists(desktop + "/DV Project 2/imovie project"); }, 120));

  // The same instance, still reachable, takes a third start's path.
  StartedProgram third = startZorvan({clips + "/three.mpg"}, home.root() + "/third.err");
  EXPECT_EQ(third.wait(30), 0);
  ASSERT_TRUE(waitFor([&] { return fs::exists(desktop + "/DV Project 3/imovie project"); }, 120));
  // A time in which no second conversion of anything may start, were there one.
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(fs::exists(desktop + "/DV Project 4"));
  EXPECT_EQ(mediaOf(desktop + "/DV Project 1"), std::vector<std::string>{"one.dv"});
  EXPECT_EQ(mediaOf(desktop + "/DV Project 2"), std::vector<std::string>{"two.dv"});
  EXPECT_EQ(mediaOf(desktop + "/DV Project 3"), std::vector<std::string>{"three.dv"});
  EXPECT_EQ(::kill(running.pid, 0), 0);
  EXPECT_NE(readFile(home.root() + "/second.err").find("busy"), std::string::npos);
  running.stop();
}

// A logout's SIGTERM used to end the application at once: the DV file torn inside a frame, no project file
// and the AC-3 temporary files left. The conversion now stops at a whole frame, the cut file counts as a
// clip with its frames, the next input is not started, and the application then quits.
TEST(ApplicationEndToEnd, SigtermStopsTheBatchAtAWholeFrameAndWritesTheProject) {
  ZorvanTestHome home;
  std::string desktop = home.root() + "/home/Desktop";
  fs::create_directories(desktop);
  std::string clips = makeClipsFolder(home.root(), {"long_ac3.vob", "ps_mp2.mpg"});
  const std::string project = desktop + "/DV Project 1";
  const std::string dv = project + "/Media/long_ac3.dv";

  StartedProgram running = startZorvan({clips}, home.root() + "/first.err");
  ASSERT_TRUE(waitFor([&] { return fs::exists(dv) && fs::file_size(dv) >= 2 * 120000; }, 120));
  ASSERT_EQ(::kill(running.pid, SIGTERM), 0);
  int status = running.wait(60);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by the signal itself";
  EXPECT_EQ(WEXITSTATUS(status), 0);

  const long long bytes = (long long)fs::file_size(dv);
  EXPECT_EQ(bytes % 120000, 0);
  const long long frames = bytes / 120000;
  EXPECT_LT(frames, 60 * 30000 / 1001) << "the conversion ran to its end";
  DvReadback r = readDvWithFFmpeg(dv);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.frames, frames);
  EXPECT_EQ(readDvWithLibdv(dv).error, "");

  EXPECT_EQ(mediaOf(project), std::vector<std::string>{"long_ac3.dv"});
  std::string file = readFile(project + "/imovie project");
  std::ostringstream entry;
  entry << "Shelf: long_ac3\r  File: long_ac3.dv\r  Frames: " << frames << " In:0 Out:" << frames << " Thumb:0\r";
  EXPECT_NE(file.find(entry.str()), std::string::npos) << file;
  EXPECT_EQ(file.find("Shelf: ps_mp2"), std::string::npos);
  std::vector<std::string> left;
  for (const auto &e : fs::directory_iterator(project)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"Media", "imovie project"}));  // no temporary file
  EXPECT_NE(readFile(home.root() + "/first.err").find("Terminated: quitting"), std::string::npos);
}

// Used to kill the application at every launch: a version list of 110,000 nested binary arrays (under the
// old 1 MiB cap) took the update check's thread 20 s of reading and then overflowed its stack.
TEST(ApplicationEndToEnd, AHostileVersionListIsRefusedAndTheApplicationRunsOn) {
  ZorvanTestHome home;
  TestHttpServer server;
  server.set("/zorvan/versions.plist", {200, nested_plist::binary(110000)});
  ::setenv("ZORVAN_UPDATE_SERVER", server.base().c_str(), 1);
  const std::string err = home.root() + "/first.err";
  StartedProgram running = startZorvan({}, err);
  ASSERT_TRUE(waitFor([&] { return readFile(err).find("update check:") != std::string::npos; }, 60))
      << readFile(err);
  EXPECT_EQ(server.requestCount(), 1);
  EXPECT_NE(readFile(err).find("update check: the version list was refused (larger than allowed)"),
            std::string::npos)
      << readFile(err);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // a time in which the application must not end
  int status = 0;
  EXPECT_EQ(::waitpid(running.pid, &status, WNOHANG), 0) << "the application ended";
  running.stop();
}

// Used to hand the files to another user: with no XDG_RUNTIME_DIR, a runtime folder that another user had
// made first sent the socket and its lock into the shared temporary folder, where that user listened; the
// start then handed its paths over, ended with status 0 and converted nothing. Now the start finds its
// folder taken, says so, and converts its files itself.
TEST(ApplicationEndToEnd, AFolderSquattedByAnotherUserIsNeverUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "the squatted folder needs a second user: setpriv can drop to one only as root";
  ZorvanTestHome home;
  std::string desktop = home.root() + "/home/Desktop";
  fs::create_directories(desktop);
  std::string clips = makeClipsFolder(home.root(), {"ps_mp2.mpg"});
  char sharedTemplate[] = "/tmp/zorvan-shared-XXXXXX";
  ASSERT_TRUE(::mkdtemp(sharedTemplate));
  const std::string shared = sharedTemplate;
  ::chmod(shared.c_str(), 01777);
  const std::string squatted = shared + "/zorvan-" + std::to_string(::geteuid());
  ASSERT_EQ(std::system(("/usr/bin/setpriv --reuid=4242 --regid=4242 --clear-groups /bin/mkdir -m 0777 '" +
                         squatted + "'").c_str()),
            0);
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("TMPDIR", shared.c_str(), 1);
  const std::string err = home.root() + "/first.err";
  StartedProgram running = startZorvan({clips + "/ps_mp2.mpg"}, err);
  const bool converted = waitFor([&] { return fs::exists(desktop + "/DV Project 1/imovie project"); }, 120);
  running.stop();
  ::unsetenv("TMPDIR");
  std::error_code ec;
  fs::remove_all(shared, ec);
  EXPECT_TRUE(converted) << readFile(err);
  EXPECT_NE(readFile(err).find("no private folder for the socket that later starts hand their files to (" + squatted +
                               " belongs to another user): running without it"),
            std::string::npos)
      << readFile(err);
  EXPECT_EQ(fs::file_size(desktop + "/DV Project 1/Media/ps_mp2.dv") % 120000, 0u);
}
