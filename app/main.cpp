// The entry of the desktop program Zorvan.
#include <csignal>

#include "ZorvanController.h"
#include "ns_appkit.h"
#include "ns_foundation.h"
#include "qt_movies.h"
#include "zorvan.h"

int main(int argc, char *argv[]) {
  // A file-size limit fails the clip's writing (cut back to its whole frames) rather than ending the program.
  signal(SIGXFSZ, SIG_IGN);
  OSErr err = EnterMovies();
  av_register_all();
  if (err < 0) NSLog("error initializing QuickTime: %d", err);
  return NSApplicationMain(argc, argv, ZorvanLoadMainNib);
}
