// Which policy file a command run deletes at its end, and how. Only a policy
// read from a regular file is deleted, named itself or through a link (the
// link then goes, its target stays). A path that reaches one of the
// launcher's own descriptors (/dev/stdin, /dev/fd/N, /proc/self/fd/N and
// links to them) is never deleted, whatever that descriptor holds: what it
// names is the caller's redirection, not a policy file of the caller's. Nor
// is a path that cannot be followed to its end to show that it reaches none.
//
// The choice is made when the policy is read, and the entry it was read from
// is held from then on: the folder that holds the name stays open, and so
// does the entry itself, so that its identity (device and inode) cannot pass
// to a file made later. At the end the name is removed from that folder only
// while it is still that entry. The command runs outside the launcher's
// trust and may move the folder, put a link in its place or replace the
// file: none of that steers what is deleted.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "win32.h"

namespace sandbox {

// Where following a path name by name, as the system resolves it, ended.
enum class PathEnd {
    // At its last name, without entering a descriptor folder of this process.
    NoDescriptor,
    // At a name in a descriptor folder of this process: one of its
    // descriptors, whatever that holds.
    OwnDescriptor,
    // Nowhere known: a name that cannot be opened or is too long, a link that
    // cannot be read, too many links.
    Unfollowed,
};

struct PathReach {
    PathEnd end = PathEnd::Unfollowed;
    // For OwnDescriptor, the descriptor's number; -1 when the name is no number.
    int descriptor = -1;
};

// Follows `path` (relative to the current folder) by descriptors, one name at
// a time from the current folder or the root, as the system resolves it: a
// link's text is followed name by name from the link's folder, except a link
// of a procfs mount, which the system follows itself (its text need not name
// what it leads to: "pipe:[...]", a path that reads " (deleted)"). A
// descriptor folder is one of a procfs mount that lists this process's
// descriptors: its own fd folder or that of one of its threads, of any procfs
// mount. Nothing is opened but for its place in the tree (O_PATH), and
// neither the current folder's name nor the path's length matters.
PathReach follow_path(const std::string& path);

// The entry a policy was read from, for its deletion at the end of the run.
class PolicyEntry {
public:
    // The entry `path` names, for a policy read by that path into what
    // `opened` (the fstat of the descriptor read) describes: the regular file
    // itself, or a link that leads to it; `reach` is what following the path
    // found. Nothing when such a policy is not deleted (see above), or when
    // the entry cannot be held or no longer leads to what was read.
    static std::optional<PolicyEntry> take(const std::string& path, const struct stat& opened, const PathReach& reach);

    // Removes the name from the folder held while the name is still the entry
    // taken; whatever else now stands there stays, and so does the entry when
    // it has moved to another name or folder. Failures are ignored.
    // Async-signal-safe. The check and the removal are two calls: a name
    // replaced in between is removed all the same, a window the system gives
    // no way to close.
    void remove() const noexcept;

private:
    PolicyEntry(win32::UniqueFd folder, win32::UniqueFd entry, std::string name, const struct stat& identity);

    win32::UniqueFd folder_;
    // Held open only to keep the identity from being given to another file.
    win32::UniqueFd entry_;
    std::string name_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

}  // namespace sandbox
