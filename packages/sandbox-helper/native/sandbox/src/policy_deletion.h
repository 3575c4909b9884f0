// Which policy file a command run deletes at its end, and how. Only a policy
// read from a regular file is deleted, named itself or through a link (the
// link then goes, its target stays). A path that reaches one of the
// launcher's own descriptors (/dev/stdin, /dev/fd/N, /proc/self/fd/N and
// links to them) is never deleted, whatever that descriptor holds: what it
// names is the caller's redirection, not a policy file of the caller's.
//
// The path is resolved once, by descriptors, and that one walk decides all:
// the policy is read from the object the walk reached, opened from the
// folder the walk found it in, and the entry deleted is the one the walk
// went through. A folder or a name swapped after the walk is neither read
// nor deleted (but in the instant of the removal itself, see remove()); one
// swapped before it is what the walk judged.
//
// The entry is held from the reading on: the folder that holds the name
// stays open, and so does the entry itself, so that its identity (device and
// inode) cannot pass to a file made later. At the end the name is removed
// from that folder only while it is still that entry. The command runs
// outside the launcher's trust and may move the folder, put a link in its
// place or replace the file: none of that steers what is deleted.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>

#include "win32.h"

namespace sandbox {

// Where following a path name by name, as the system resolves it, ended.
enum class PathEnd {
    // At its last name, without entering a descriptor folder of this process.
    NoDescriptor,
    // Through a name in a descriptor folder of this process: one of its
    // descriptors, whatever that holds.
    OwnDescriptor,
    // Nowhere: a name that cannot be opened or is too long, a link that
    // cannot be read, too many links.
    Unfollowed,
};

// A name looked up in a folder, held for its place in the tree only
// (O_PATH): the folder, the name in it, what the name led to and its fstat.
// `folder` is empty for the folder a walk starts from.
struct HeldName {
    win32::UniqueFd folder;
    std::string name;
    win32::UniqueFd fd;
    struct stat st {};
};

struct PathReach {
    // A path that went through a descriptor folder of this process is
    // OwnDescriptor even where it could not be followed further.
    PathEnd end = PathEnd::Unfollowed;
    // For OwnDescriptor, the number of the last descriptor it went through;
    // -1 when that name is no number.
    int descriptor = -1;
    // The system error that stopped the walk, as the system reports it for
    // the same path; 0 when the walk reached the path's end.
    int error = 0;
    // Where the walk ended (error 0): the object the path leads to.
    HeldName reached;
    // Whether the system itself followed a link of procfs to `reached`, as
    // opening its name again does too.
    bool reached_through_procfs_link = false;
    // The entry the path's last name is, when that is a link (otherwise it is
    // `reached` itself).
    std::optional<HeldName> named;
};

// Follows `path` (relative to the current folder) by descriptors, one name at
// a time from the current folder or the root, as the system resolves it: a
// link's text is followed name by name from the link's folder, except a link
// of a procfs mount, which the system follows itself (its text need not name
// what it leads to: "pipe:[...]", a path that reads " (deleted)"). A
// descriptor folder is one of a procfs mount that lists this process's
// descriptors: its own fd folder or that of one of its threads, of any procfs
// mount. Nothing is opened but for its place in the tree (O_PATH), and
// neither the current folder's name nor the path's length beyond the
// system's own limit matters.
//
// The rules of the system's own lookup hold: a name that more names follow
// is looked up as a folder, which mounts a folder mounted on lookup; a link
// is followed only where the system follows it (on no mount that follows no
// link, and a trailing link in a sticky folder that anyone may write only as
// fs.protected_symlinks allows), else the walk fails with the system's error
// for it (a link whose mount's flags cannot be told counts as on a mount
// that follows none); and a descriptor number that the walk itself holds names nothing,
// as before the walk began (of the fd and fdinfo folders alike).
PathReach follow_path(const std::string& path);

// Opens what the walk reached for reading, by its name in the folder the
// walk found it in, and only while that name still leads to it. The system
// error on failure; EAGAIN when the name no longer leads there (gone, a link
// now, another file): the walk is then to be made again.
std::expected<win32::UniqueFd, int> open_reached(const PathReach& reach);

// The entry a policy was read from, for its deletion at the end of the run.
class PolicyEntry {
public:
    // The entry the walk went through to the regular file a policy was read
    // from: the file itself, or the link the path named. Nothing when such a
    // policy is not deleted (see above).
    static std::optional<PolicyEntry> take(PathReach&& reach);

    // Removes the name from the folder held while the name is still the entry
    // taken; whatever else now stands there stays, and so does the entry when
    // it has moved to another name or folder. Failures are ignored.
    // Async-signal-safe. The check and the removal are two calls: a name
    // replaced in between is removed all the same, a window the system gives
    // no way to close.
    void remove() const noexcept;

private:
    explicit PolicyEntry(HeldName&& entry);

    win32::UniqueFd folder_;
    // Held open only to keep the identity from being given to another file.
    win32::UniqueFd entry_;
    std::string name_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

}  // namespace sandbox
