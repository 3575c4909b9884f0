// A file system of the test's own, served from a thread of the test over
// /dev/fuse: one folder of regular files that can be looked up, read and
// removed, and of links that can be looked up and read, and nothing else. It answers every other request, STATFS among
// them, with ENOSYS, as a FUSE file system may: the system needs no statfs
// to open or remove a file there. A child of the test mounts it between fork
// and exec in a mount namespace of the child's own, so nothing outside that
// child ever sees it; the test learns from the server what became of its
// files. Mounting needs root.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sandbox_test {

class FuseFolder {
public:
    // Serves `files` (names and contents) and `links` (names and texts) to
    // one mount.
    explicit FuseFolder(std::map<std::string, std::string> files, std::map<std::string, std::string> links = {});
    ~FuseFolder();
    FuseFolder(const FuseFolder&) = delete;
    FuseFolder& operator=(const FuseFolder&) = delete;

    // False when /dev/fuse cannot be opened.
    bool ready() const { return fd_ >= 0; }

    // In a child between fork and exec: a mount namespace of its own, this
    // file system mounted on the folder `mount_point`, and that folder made
    // the working folder. False when a step failed (errno tells why).
    bool mount_in_child(const char* mount_point) const;
    // The mount alone, with the mount flags `flags` besides nosuid and nodev,
    // in whatever mount namespace the calling child is in.
    bool mount_here(const char* mount_point, unsigned long flags) const;

    // Whether the file is still there: not removed through the file system.
    bool has(const std::string& name) const;

private:
    void serve();
    void answer(const char* request, std::size_t size);

    int fd_ = -1;
    std::string options_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> files_;
    const std::map<std::string, std::string> links_;
    // The names served at first, files then links, in order: name i is node
    // kFirstFile + i, a removed file too for whoever still holds it.
    std::vector<std::string> served_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace sandbox_test
