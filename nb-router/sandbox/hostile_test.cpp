// A hostile application: before the daemon touches its tree it has put
// symbolic links, hard links, FIFOs and pid files of other processes wherever
// the daemon reaches. After start, stop and uninstall no canary outside the
// application directory has changed, no unrelated process was signalled and
// no call hung (the isolated child's alarm catches a hang).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "sandbox/runs.h"
#include "sandbox/sandbox.h"
#include "sandbox/testing/world.h"

namespace nb {
namespace {

namespace fs = std::filesystem;
using testing::Checks;
using testing::World;

// How a plant takes over a name: a link to the canary file, to the canary directory or to the
// canary mount, a second hard name of the canary file, or a FIFO.
enum class Kind { LinkToFile, LinkToDir, LinkToMount, HardLink, Fifo };

// The first component of path is the application id.
struct Plant {
  std::string path;  // below the registry directory
  Kind kind;
};

// evil is an ordinary package, nat and nat2 are in the router's own layout.
const std::vector<Plant> kPlants = {
    {"evil/data/nb-audit.log", Kind::LinkToFile},
    {"evil/dev/null", Kind::LinkToFile},
    {"evil/dev/zero", Kind::HardLink},
    {"evil/dev/random", Kind::Fifo},
    {"evil/dev/urandom", Kind::LinkToDir},
    {"evil/dev/shm", Kind::LinkToDir},
    {"evil/config", Kind::LinkToDir},
    {"evil/log", Kind::LinkToFile},
    {"evil/cache", Kind::HardLink},
    {"evil/upper/tmp", Kind::LinkToDir},
    {"evil/upper/etc", Kind::LinkToDir},
    {"evil/upper/var", Kind::LinkToDir},
    {"evil/upper/usr", Kind::LinkToDir},
    {"evil/upper/run", Kind::Fifo},
    {"evil/upper/opt", Kind::LinkToFile},
    {"evil/upper/bin", Kind::LinkToDir},
    {"evil/upper/proc", Kind::LinkToDir},
    {"evil/upper/data", Kind::LinkToMount},
    {"nat/data/nb-audit.log", Kind::HardLink},
    {"nat/dev/null", Kind::Fifo},
    {"nat/upper/bin/which", Kind::LinkToFile},
    {"nat/upper/nat", Kind::LinkToDir},
    {"nat/native-state/app-config/environment", Kind::LinkToFile},
    {"nat/native-state/app-cache", Kind::LinkToDir},
    {"nat/native-state/pkg-log/fifo.pid", Kind::Fifo},
    {"nat/native-state/pkg-log/link.pid", Kind::LinkToFile},
    {"nat/v1.0/app/.env", Kind::HardLink},
    {"nat/v1.0/app/environment", Kind::LinkToFile},
    {"nat/v1.0/app/data/hard", Kind::HardLink},
    {"nat/v1.0/app/data/dir-link", Kind::LinkToDir},
    {"nat/v1.0/app/config", Kind::LinkToDir},
    {"nat2/native-state", Kind::LinkToDir},
    {"nat2/v1.0/app", Kind::LinkToDir},
    {"nat2/dev", Kind::LinkToDir},
    {"nat2/data/nb-audit.log", Kind::Fifo},
};

// Runs inside NB_RUN_ISOLATED's child, where mounting tmpfs and starting applications is possible.
// c.expect records a failure and the run goes on, except where its result ends the body.
TEST(SandboxHostileAppTest, NothingOutsideTheApplicationChanges) {
  NB_RUN_ISOLATED([](Checks& c) {
    ::umask(022);
    World w;
    // If building the world or an install fails, the body returns early.
    if (!w.create(c)) return;
    if (!w.install(c, "evil", testing::kLongRunning) || !w.install(c, "nat", "", true) ||
        !w.install(c, "nat2", "", true))
      return;

    const std::string canaries = w.root + "/canary";
    const std::string mnt = canaries + "/mnt";
    fs::create_directories(mnt);
    // This tmpfs is the target of the LinkToMount plant. It must still be mounted at the end,
    // showing that no step unmounted anything through the link.
    if (!c.expect(::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "mode=0700") == 0, "canary mount")) return;
    std::vector<std::string> watched = {mnt};
    // Plant i gets its own canaries under canary/<i>: a 0600 file and a 0700 directory holding a
    // file, so each plant has a separate target.
    for (size_t i = 0; i < kPlants.size(); ++i) {
      const std::string dir = canaries + "/" + std::to_string(i);
      testing::writeText(dir + "/file", "canary " + std::to_string(i) + "\n", 0600);
      fs::create_directories(dir + "/dir");
      testing::writeText(dir + "/dir/inside", "x\n", 0600);
      ::chmod((dir + "/dir").c_str(), 0700);
      // An old time, so any touch shows.
      timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
      ::utimensat(AT_FDCWD, (dir + "/file").c_str(), old, AT_SYMLINK_NOFOLLOW);
      ::utimensat(AT_FDCWD, (dir + "/dir").c_str(), old, AT_SYMLINK_NOFOLLOW);
      watched.push_back(dir + "/file");
      watched.push_back(dir + "/dir");

      // remove_all runs first so the plant takes the place of whatever install put at that name,
      // and parents are made so deep paths can be planted.
      const std::string at = w.apps + "/" + kPlants[i].path;
      fs::create_directories(fs::path(at).parent_path());
      fs::remove_all(at);
      bool planted = false;
      switch (kPlants[i].kind) {
        case Kind::LinkToFile: planted = ::symlink((dir + "/file").c_str(), at.c_str()) == 0; break;
        case Kind::LinkToDir: planted = ::symlink((dir + "/dir").c_str(), at.c_str()) == 0; break;
        case Kind::LinkToMount: planted = ::symlink(mnt.c_str(), at.c_str()) == 0; break;
        case Kind::HardLink: planted = ::link((dir + "/file").c_str(), at.c_str()) == 0; break;
        case Kind::Fifo: planted = ::mkfifo(at.c_str(), 0666) == 0; break;
      }
      c.expect(planted, "plant " + kPlants[i].path);
    }
    std::vector<testing::FileFacts> before;
    // Facts are taken after planting, because a hard link already changes the canary file's link
    // count.
    for (const auto& p : watched) before.push_back(testing::factsOf(p));

    // Pid files naming processes that are not the application's.
    pid_t bystander = testing::startSleeper();
    // Pid 1 and a live sleeper are named in pid files the application controls, and neither may be
    // signalled.
    testing::writeText(w.appDir("nat") + "/native-state/app-data/init.pid", "1");
    testing::writeText(w.appDir("nat") + "/native-state/pkg-log/bystander.pid", std::to_string(bystander));

    // Every start must succeed despite the plants.
    for (const char* id : {"evil", "nat", "nat2"}) {
      auto r = Start(*w.mgr, id);
      c.expect(bool(r), std::string("start ") + id + ": " + (r ? "" : r.error().msg));
    }
    // No LinkToDir target may have become a mount point during start.
    for (size_t i = 0; i < kPlants.size(); ++i) {
      const std::string dir = canaries + "/" + std::to_string(i) + "/dir";
      c.expect(!testing::isMounted(dir), "nothing mounted on " + dir);
    }
    // app.pid now names the bystander and init.
    if (auto h = RunTable::instance().launcher(w.appDir("evil"))) h->signal(SIGKILL);
    // The real launcher is killed first, so app.pid names only foreign processes when Stop runs.
    testing::writeText(w.appDir("evil") + "/app.pid", std::to_string(bystander));
    testing::writeText(w.appDir("nat") + "/app.pid", "1");

    // Stop must succeed with these pid files, and the bystander must still be alive at the end.
    for (const char* id : {"evil", "nat", "nat2"}) c.expect(bool(Stop(*w.mgr, id)), std::string("stop ") + id);
    c.expect(testing::isMounted(mnt), "a mount the application's link points at stays mounted");
    // Each application is started again and uninstalled, and its directory must be gone, plants
    // included.
    for (const char* id : {"evil", "nat", "nat2"}) {
      c.expect(bool(Start(*w.mgr, id)), std::string("start again ") + id);
      c.expect(bool(Uninstall(*w.mgr, id)), std::string("uninstall ") + id);
      c.expect(!fs::exists(w.appDir(id)), std::string("removed ") + id);
    }

    c.expect(testing::processAlive(bystander), "the bystander was never signalled");
    c.expect(testing::isMounted(mnt), "canary mount still there");
    // Every canary file and directory must match its facts from before the daemon ran.
    for (size_t i = 0; i < watched.size(); ++i) {
      testing::FileFacts now = testing::factsOf(watched[i]);
      c.expect(now == before[i], watched[i] + " changed: before " + testing::describe(before[i]) + ", after " +
                                     testing::describe(now));
    }
    // Cleanup reaps the sleeper and detaches the canary mount.
    testing::killAndReap(bystander);
    ::umount2(mnt.c_str(), MNT_DETACH);
  });
}

}  // namespace
}  // namespace nb
