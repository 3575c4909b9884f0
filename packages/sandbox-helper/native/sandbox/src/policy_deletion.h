// Which policy file a command run deletes at its end, and how. Only a policy
// read from a regular file is deleted, named itself or through a link (the
// link then goes, its target stays). A path that reaches one of the
// launcher's own descriptors (/dev/stdin, /dev/fd/N, /proc/self/fd/N and
// links to them) is never deleted, whatever that descriptor holds: what it
// names is the caller's redirection, not a policy file of the caller's.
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

// The entry a policy was read from, for its deletion at the end of the run.
class PolicyEntry {
public:
    // The entry `path` names, for a policy read by that path into what
    // `opened` (the fstat of the descriptor read) describes: the regular file
    // itself, or a link that leads to it. Nothing when such a policy is not
    // deleted (see above), or when the entry cannot be held or no longer
    // leads to what was read.
    static std::optional<PolicyEntry> take(const std::string& path, const struct stat& opened);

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

// Whether resolving `path` (relative to the current folder) passes through
// one of this process's own descriptor links, /proc/<pid>/fd/N or
// /proc/<pid>/task/<tid>/fd/N, which /dev/stdin, /dev/fd/N,
// /proc/self/fd/N and /proc/thread-self/fd/N lead to. Decided by the path's
// names and links alone: what the descriptor holds does not matter, and
// nothing is opened. A path that stops resolving before such a folder (a
// missing name, a link loop) reaches none.
bool reaches_own_descriptor(const std::string& path);

}  // namespace sandbox
