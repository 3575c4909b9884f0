/*
 * Answers the kernel's FUSE requests from maps held in memory, so that a test can watch what a
 * child does to the files. The constructor fixes the node numbers, opens the device and starts a
 * thread, which reads one request at a time and hands it to `answer`. A child created by fork
 * inherits the descriptor and mounts with it, while the thread in the parent keeps answering. The
 * mutex guards the files between that thread and the test's own queries. The descriptor must stay
 * open until the thread has ended.
 */
#include "fuse_folder.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <vector>

namespace sandbox_test {

namespace {

// The folder's own node; its files follow in the order of their names.
constexpr std::uint64_t kFirstFile = FUSE_ROOT_ID + 1;

}  // namespace

FuseFolder::FuseFolder(std::map<std::string, std::string> files, std::map<std::string, std::string> links)
    : files_(std::move(files)), links_(std::move(links)) {
    // The maps are walked in sorted order, and the list is complete before the thread starts and
    // does not change later. With files `a` and `b` and a link `c`, the nodes are 2, 3 and 4,
    // since the root is 1.
    for (const auto& [name, content] : files_) served_.push_back(name);
    for (const auto& [name, text] : links_) served_.push_back(name);
    // Close-on-exec lets the descriptor pass through fork for the mount, yet keeps it out of the
    // program that the child then executes.
    fd_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return;
    // The mode is written in octal and means a directory. The descriptor number holds in the child
    // too, because fork copies the descriptor table.
    options_ = "fd=" + std::to_string(fd_) + ",rootmode=40000,user_id=0,group_id=0";
    thread_ = std::thread([this] { serve(); });
}

FuseFolder::~FuseFolder() {
    // The order matters: the thread sees the flag within about one poll timeout, and only after
    // the join may the descriptor be closed, or the thread could poll a number that is closed or
    // in use for something else.
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
}

bool FuseFolder::mount_in_child(const char* mount_point) const {
    // Each step runs only if the one before it succeeded, so `errno` belongs to the step that
    // failed. Mounts are made private first, since a new namespace would otherwise still pass its
    // mounts on to the parent's shared ones.
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount_here(mount_point, 0) && ::chdir(mount_point) == 0;
}

bool FuseFolder::mount_here(const char* mount_point, unsigned long flags) const {
    // The option text was built in the constructor, so that nothing needs to be allocated here
    // between fork and exec.
    return ::mount("velmora-test", mount_point, "fuse", MS_NOSUID | MS_NODEV | flags, options_.c_str()) == 0;
}

// Looks at the files only: the name of a link gives false.
bool FuseFolder::has(const std::string& name) const {
    std::lock_guard lock(mutex_);
    return files_.contains(name);
}

void FuseFolder::serve() {
    // Room for the largest request the kernel sends with the sizes answered to INIT.
    std::vector<char> buffer(1u << 20);
    while (!stopping_) {
        pollfd ready{fd_, POLLIN, 0};
        // A timeout and an error both lead back to the check of the stop flag, so the 20
        // milliseconds bound how long the destructor waits for an idle thread.
        if (::poll(&ready, 1, 20) <= 0) continue;
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        // The size is cast to a signed type so that a failed read, -1, counts as too short; as an
        // unsigned number it would look huge.
        if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) {
            // Not mounted yet, or no longer: nothing to answer until then.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        answer(buffer.data(), static_cast<std::size_t>(n));
    }
}

// Needs at least a whole request header, which `serve` checks; otherwise the argument size would
// wrap around.
void FuseFolder::answer(const char* request, std::size_t size) {
    fuse_in_header in{};
    std::memcpy(&in, request, sizeof in);
    const char* arg = request + sizeof in;
    const std::size_t arg_size = size - sizeof in;
    // Takes a positive error number and sends it negated, as the protocol wants. `unique` ties the
    // reply to its request, and header and data go out in one `writev` because the device expects
    // a whole reply per write.
    const auto reply = [&](int error, const void* data, std::size_t length) {
        fuse_out_header out{};
        out.len = static_cast<std::uint32_t>(sizeof out + length);
        out.error = -error;
        out.unique = in.unique;
        iovec parts[2] = {{&out, sizeof out}, {const_cast<void*>(data), length}};
        (void)!::writev(fd_, parts, length > 0 ? 2 : 1);
    };

    // Held until the reply is written, so `has` never sees a request half done.
    std::lock_guard lock(mutex_);
    const auto link_of = [&](std::uint64_t node) -> const std::string* {
        // The lower bound is tested first, because the unsigned subtraction would wrap for the
        // root node.
        if (node < kFirstFile || node - kFirstFile >= served_.size()) return nullptr;
        const auto found = links_.find(served_[node - kFirstFile]);
        return found == links_.end() ? nullptr : &found->second;
    };
    const auto attributes = [&](std::uint64_t node, const std::string* content) {
        fuse_attr attr{};
        attr.ino = node;
        attr.blksize = 4096;
        if (node == FUSE_ROOT_ID) {
            attr.mode = S_IFDIR | 0755;
            attr.nlink = 2;
        } else if (const std::string* text = link_of(node)) {
            attr.mode = S_IFLNK | 0777;
            attr.nlink = 1;
            attr.size = text->size();
        } else {
            attr.mode = S_IFREG | 0644;
            // A node that is neither the root nor a link and has no content is a file already
            // removed: it shows no links and size 0.
            attr.nlink = content != nullptr ? 1 : 0;
            attr.size = content != nullptr ? content->size() : 0;
        }
        return attr;
    };
    // Only for names known to be served; another name would give the number just past the last
    // node.
    const auto node_of = [&](const std::string& name) {
        return kFirstFile +
               static_cast<std::uint64_t>(std::find(served_.begin(), served_.end(), name) - served_.begin());
    };
    const auto content_of = [&](std::uint64_t node) -> const std::string* {
        if (node < kFirstFile || node - kFirstFile >= served_.size()) return nullptr;
        const auto found = files_.find(served_[node - kFirstFile]);
        return found == files_.end() ? nullptr : &found->second;
    };
    // Meaningful for LOOKUP and UNLINK only, whose argument is a name ending in a null byte. The
    // length limit keeps the search inside the request.
    const std::string name(arg, strnlen(arg, arg_size));

    switch (in.opcode) {
        case FUSE_INIT: {
            fuse_init_in init{};
            // Copies no more than was sent; fields that a shorter request lacks stay zero.
            std::memcpy(&init, arg, std::min(sizeof init, arg_size));
            fuse_init_out out{};
            out.major = FUSE_KERNEL_VERSION;
            out.minor = FUSE_KERNEL_MINOR_VERSION;
            out.max_readahead = init.max_readahead;
            out.max_background = 16;
            out.congestion_threshold = 12;
            out.max_write = 65536;
            out.time_gran = 1;
            return reply(0, &out, sizeof out);
        }
        case FUSE_LOOKUP: {
            const auto found = files_.find(name);
            // The root is the only folder, so no other node has children. A removed file is no
            // longer found here, although its node number stays reserved.
            if (in.nodeid != FUSE_ROOT_ID || (found == files_.end() && !links_.contains(name))) {
                return reply(ENOENT, nullptr, 0);
            }
            // Nothing is cached: every name is looked up anew.
            fuse_entry_out out{};
            out.nodeid = node_of(name);
            out.attr = attributes(out.nodeid, found != files_.end() ? &found->second : nullptr);
            return reply(0, &out, sizeof out);
        }
        case FUSE_READLINK: {
            const std::string* text = link_of(in.nodeid);
            if (text == nullptr) return reply(EINVAL, nullptr, 0);
            return reply(0, text->data(), text->size());
        }
        case FUSE_GETATTR: {
            fuse_attr_out out{};
            out.attr = attributes(in.nodeid, content_of(in.nodeid));
            return reply(0, &out, sizeof out);
        }
        case FUSE_OPEN: {
            fuse_open_out out{};
            return reply(0, &out, sizeof out);
        }
        case FUSE_READ: {
            fuse_read_in read{};
            std::memcpy(&read, arg, std::min(sizeof read, arg_size));
            const std::string* content = content_of(in.nodeid);
            const std::string_view whole = content != nullptr ? std::string_view(*content) : std::string_view();
            // The comparison keeps `substr` from throwing on an offset past the end. Such a read
            // gets an empty reply, which means end of file. For the content `hello`, offset 3 and
            // size 4096 give `lo`.
            const std::string_view part = read.offset < whole.size() ? whole.substr(read.offset, read.size) : "";
            return reply(0, part.data(), part.size());
        }
        case FUSE_FLUSH:
        case FUSE_RELEASE: return reply(0, nullptr, 0);
        case FUSE_UNLINK:
            // Links are not in this map, so removing one is answered with ENOENT as well.
            if (in.nodeid != FUSE_ROOT_ID || files_.erase(name) == 0) return reply(ENOENT, nullptr, 0);
            return reply(0, nullptr, 0);
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET: return;  // no answer is awaited
        default: return reply(ENOSYS, nullptr, 0);
    }
}

}  // namespace sandbox_test
