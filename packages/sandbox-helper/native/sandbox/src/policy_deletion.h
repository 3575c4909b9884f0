// Which policy file a command run deletes at its end. Only a policy read from
// a regular file is deleted, named itself or through a link (the link then
// goes, its target stays). A path that reaches one of the launcher's own
// descriptors (/dev/stdin, /dev/fd/N, /proc/self/fd/N and links to them) is
// never deleted, whatever that descriptor holds: what it names is the
// caller's redirection, not a policy file of the caller's.
#pragma once

#include <sys/stat.h>

#include <string>

namespace sandbox {

// Whether a policy read by `path` into what `opened` (the fstat of the opened
// file) describes is deleted at the end of the run.
bool policy_is_deleted_at_end(const std::string& path, const struct stat& opened);

// Whether resolving `path` (relative to the current folder) passes through
// one of this process's own descriptor links, /proc/<pid>/fd/N or
// /proc/<pid>/task/<tid>/fd/N, which /dev/stdin, /dev/fd/N,
// /proc/self/fd/N and /proc/thread-self/fd/N lead to. Decided by the path's
// names and links alone: what the descriptor holds does not matter, and
// nothing is opened. A path that stops resolving before such a folder (a
// missing name, a link loop) reaches none.
bool reaches_own_descriptor(const std::string& path);

}  // namespace sandbox
