// A folder that one unprivileged user can reach, for the tests whose child
// process gives up root to meet the permission checks that root passes
// over. The checkout and $TMPDIR may lie below a folder that only root can
// enter (root's home, a fresh `mktemp -d` folder), and then the child could
// neither start a program nor load the plug-in from there, nor make its own
// temporary folder.
//
// The folder is made under the first of $TMPDIR, /tmp and /var/tmp that the
// user can search all the way down, owned by root with mode 0711; inside it
// userFolder() is owned by the user with mode 0700, and copies of programs
// and libraries are 0755. Everything is removed when the object goes out of
// scope. Meant for a process running as root; thread model: one thread.
//
//   wexa_test::ReachableFolder shared(65534, 65534);
//   if (!shared.ok()) GTEST_SKIP() << shared.reason();
//   const std::string plugin = shared.copyIn(hostsim::defaultPluginPath(), "libwexaclient.so");
//   // the child runs as 65534 with TMPDIR and its working folder set to shared.userFolder()
#ifndef WEXA_TESTS_SUPPORT_REACHABLE_FOLDER_H_
#define WEXA_TESTS_SUPPORT_REACHABLE_FOLDER_H_

#include <sys/types.h>

#include <string>
#include <string_view>

namespace wexa_test {

class ReachableFolder {
 public:
  ReachableFolder(uid_t uid, gid_t gid);
  ~ReachableFolder();
  ReachableFolder(const ReachableFolder&) = delete;
  ReachableFolder& operator=(const ReachableFolder&) = delete;

  // False when no folder could be made; reason() then says why, naming
  // each place tried.
  [[nodiscard]] bool ok() const { return !path_.empty(); }
  [[nodiscard]] const std::string& reason() const { return reason_; }

  // The folder (absolute, no trailing '/'); empty when !ok().
  [[nodiscard]] const std::string& path() const { return path_; }
  // path() + "/home": the user's own folder, empty when !ok().
  [[nodiscard]] const std::string& userFolder() const { return userFolder_; }

  // Copies the file at `source` to path() + "/" + name with mode 0755 and
  // returns the copy's path; empty (with a test failure) when it cannot.
  [[nodiscard]] std::string copyIn(const std::string& source, std::string_view name) const;

  // True when the user may search every folder from the root down to and
  // including `folder` (by the mode bits); otherwise false and `why` names
  // the first folder that stops it.
  [[nodiscard]] static bool searchableBy(const std::string& folder, uid_t uid, gid_t gid, std::string& why);

 private:
  std::string path_;
  std::string userFolder_;
  std::string reason_;
};

}  // namespace wexa_test

#endif  // WEXA_TESTS_SUPPORT_REACHABLE_FOLDER_H_
