#include "host/file_owner.h"

#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace vh::host {
namespace {

// The identity files are opened with: set once, before any thread starts.
uid_t g_file_uid = static_cast<uid_t>(-1);

std::string UserName(uid_t uid) {
  if (const passwd* p = ::getpwuid(uid)) return p->pw_name;
  return std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  if (const group* g = ::getgrgid(gid)) return g->gr_name;
  return std::to_string(gid);
}

}  // namespace

std::optional<std::string> ActAsOwnerOf(const std::filesystem::path& folder) {
  struct stat st {};
  if (::geteuid() != 0 || ::stat(folder.c_str(), &st) != 0 || st.st_uid == 0) return std::nullopt;
  const gid_t gid = st.st_gid;
  // The groups first: once the user's identity is taken, root's rights to
  // change groups are no longer there for files (and setgroups needs them).
  // The user's own groups, as the service manager gives them (a key readable
  // by a group the user is in); the folder's group alone for a user with no
  // passwd entry.
  const passwd* pw = ::getpwuid(st.st_uid);
  if (pw ? ::initgroups(pw->pw_name, gid) != 0 : ::setgroups(1, &gid) != 0)
    throw std::runtime_error(std::string("cannot take the groups of ") + folder.string() + "'s owner: " +
                             std::strerror(errno));
  ::setfsgid(gid);
  ::setfsuid(st.st_uid);
  // Both calls answer the identity before them: asked again, the new one.
  if (static_cast<gid_t>(::setfsgid(gid)) != gid || static_cast<uid_t>(::setfsuid(st.st_uid)) != st.st_uid)
    throw std::runtime_error("cannot act on files as " + UserName(st.st_uid) + ", the owner of " + folder.string());
  g_file_uid = st.st_uid;
  return UserName(st.st_uid);
}

std::string CannotOpen(const std::filesystem::path& file, int error, const std::string& what) {
  std::string text = file.string() + ": cannot " + what + ": " + std::strerror(error);
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    const uid_t as = g_file_uid != static_cast<uid_t>(-1) ? g_file_uid : ::geteuid();
    text += " (it belongs to " + UserName(st.st_uid) + ":" + GroupName(st.st_gid) + ", mode " + mode +
            "; this process acts on files as " + UserName(as) + ")";
  }
  return text;
}

}  // namespace vh::host
