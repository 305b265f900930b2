#include "passthrough.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace faultfs {
namespace {

Mirror& mirror() { return *static_cast<Mirror*>(fuse_get_context()->private_data); }
int backing() { return mirror().backing_fd; }
FaultTable& faults() { return mirror().faults; }

// The path inside the mount ("/bin/x") relative to the backing folder.
const char* relative(const char* path) { return path[1] == '\0' ? "." : path + 1; }

// 0, or the negated errno value of a system call that returned -1.
int outcome(long result) { return result < 0 ? -errno : 0; }

// An open file's or folder's descriptor.
int file_of(const fuse_file_info* info) { return static_cast<int>(info->fh); }

// The kernel already applied O_DIRECT on its side of the mount; the buffers
// this side gets are not aligned for the backing file system.
int backing_flags(int flags) { return (flags & ~O_DIRECT) | O_CLOEXEC; }

void* init(fuse_conn_info* /*connection*/, fuse_config* config) {
  config->use_ino = 1;
  // Unlinking an open file unlinks it, as on a disk, instead of hiding it
  // under a .fuse_hidden name that a test would find in the folder.
  config->hard_remove = 1;
  // Every call reaches the backing folder, so a test may change it behind
  // the mount's back and a fault fires on each call.
  config->entry_timeout = 0;
  config->attr_timeout = 0;
  config->negative_timeout = 0;
  return fuse_get_context()->private_data;
}

// Calls on an open file get its path, or none once it is unlinked; the
// descriptor serves then.
int getattr(const char* path, struct stat* status, fuse_file_info* info) {
  if (const int error = faults().on_call(Operation::getattr, path)) return -error;
  if (path == nullptr) return outcome(fstat(file_of(info), status));
  return outcome(fstatat(backing(), relative(path), status, AT_SYMLINK_NOFOLLOW));
}

int readlink(const char* path, char* buffer, std::size_t size) {
  if (const int error = faults().on_call(Operation::readlink, path)) return -error;
  const ssize_t length = readlinkat(backing(), relative(path), buffer, size - 1);
  if (length < 0) return -errno;
  buffer[length] = '\0';
  return 0;
}

int mknod(const char* path, mode_t mode, dev_t device) {
  if (const int error = faults().on_call(Operation::mknod, path)) return -error;
  return outcome(mknodat(backing(), relative(path), mode, device));
}

int mkdir(const char* path, mode_t mode) {
  if (const int error = faults().on_call(Operation::mkdir, path)) return -error;
  return outcome(mkdirat(backing(), relative(path), mode));
}

int unlink(const char* path) {
  if (const int error = faults().on_call(Operation::unlink, path)) return -error;
  return outcome(unlinkat(backing(), relative(path), 0));
}

int rmdir(const char* path) {
  if (const int error = faults().on_call(Operation::rmdir, path)) return -error;
  return outcome(unlinkat(backing(), relative(path), AT_REMOVEDIR));
}

int symlink(const char* target, const char* path) {
  if (const int error = faults().on_call(Operation::symlink, path)) return -error;
  return outcome(symlinkat(target, backing(), relative(path)));
}

int rename(const char* from, const char* to, unsigned int flags) {
  if (const int error = faults().on_call(Operation::rename, from, to)) return -error;
  return outcome(renameat2(backing(), relative(from), backing(), relative(to), flags));
}

int link(const char* from, const char* to) {
  if (const int error = faults().on_call(Operation::link, from, to)) return -error;
  return outcome(linkat(backing(), relative(from), backing(), relative(to), 0));
}

int chmod(const char* path, mode_t mode, fuse_file_info* info) {
  if (const int error = faults().on_call(Operation::chmod, path)) return -error;
  if (path == nullptr) return outcome(fchmod(file_of(info), mode));
  return outcome(fchmodat(backing(), relative(path), mode, 0));
}

int chown(const char* path, uid_t owner, gid_t group, fuse_file_info* info) {
  if (const int error = faults().on_call(Operation::chown, path)) return -error;
  if (path == nullptr) return outcome(fchown(file_of(info), owner, group));
  return outcome(fchownat(backing(), relative(path), owner, group, AT_SYMLINK_NOFOLLOW));
}

int truncate(const char* path, off_t size, fuse_file_info* info) {
  if (const int error = faults().on_call(Operation::truncate, path)) return -error;
  if (path == nullptr) return outcome(ftruncate(file_of(info), size));
  const int fd = openat(backing(), relative(path), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  const int result = outcome(ftruncate(fd, size));
  close(fd);
  return result;
}

int utimens(const char* path, const timespec times[2], fuse_file_info* info) {
  if (const int error = faults().on_call(Operation::utimens, path)) return -error;
  if (path == nullptr) return outcome(futimens(file_of(info), times));
  return outcome(utimensat(backing(), relative(path), times, AT_SYMLINK_NOFOLLOW));
}

int open(const char* path, fuse_file_info* info) {
  if (const int error = faults().on_call(Operation::open, path)) return -error;
  const int fd = openat(backing(), relative(path), backing_flags(info->flags));
  if (fd < 0) return -errno;
  info->fh = static_cast<std::uint64_t>(fd);
  return 0;
}

int create(const char* path, mode_t mode, fuse_file_info* info) {
  if (const int error = faults().on_call(Operation::create, path)) return -error;
  const int fd = openat(backing(), relative(path), backing_flags(info->flags) | O_CREAT, mode);
  if (fd < 0) return -errno;
  info->fh = static_cast<std::uint64_t>(fd);
  return 0;
}

int read(const char* path, char* buffer, std::size_t size, off_t offset, fuse_file_info* info) {
  if (const int error = faults().on_call(Operation::read, path)) return -error;
  const ssize_t count = pread(file_of(info), buffer, size, offset);
  return count < 0 ? -errno : static_cast<int>(count);
}

int write(const char* path, const char* buffer, std::size_t size, off_t offset, fuse_file_info* info) {
  if (const int error = faults().on_write(path, size)) return -error;
  const ssize_t count = pwrite(file_of(info), buffer, size, offset);
  return count < 0 ? -errno : static_cast<int>(count);
}

// Called on every close of a descriptor: what close(2) reports.
int flush(const char* path, fuse_file_info* info) {
  if (const int error = faults().on_call(Operation::flush, path)) return -error;
  return outcome(close(dup(file_of(info))));
}

// Nobody hears a failure here: the last descriptor is already closed.
int release(const char* path, fuse_file_info* info) {
  (void)faults().on_call(Operation::release, path);
  close(file_of(info));
  return 0;
}

// A file's flush and a folder's flush: each its own operation for faults.
int sync_handle(Operation operation, const char* path, int data_only, fuse_file_info* info) {
  if (const int error = faults().on_call(operation, path)) return -error;
  return outcome(data_only != 0 ? fdatasync(file_of(info)) : ::fsync(file_of(info)));
}

int fsync(const char* path, int data_only, fuse_file_info* info) {
  return sync_handle(Operation::fsync, path, data_only, info);
}

int fallocate(const char* path, int mode, off_t offset, off_t length, fuse_file_info* info) {
  if (const int error = faults().on_call(Operation::fallocate, path)) return -error;
  return outcome(::fallocate(file_of(info), mode, offset, length));
}

int statfs(const char* path, struct statvfs* status) {
  if (const int error = faults().on_call(Operation::statfs, path)) return -error;
  return outcome(fstatvfs(backing(), status));
}

// A folder's handle is a plain descriptor: its release can still be on its
// way when we unmount, and then nothing but our exit frees it.
int opendir(const char* path, fuse_file_info* info) {
  if (const int error = faults().on_call(Operation::opendir, path)) return -error;
  const int fd = openat(backing(), relative(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  info->fh = static_cast<std::uint64_t>(fd);
  return 0;
}

// Lists the whole folder at once (offset 0 for every entry): the library
// keeps the listing and serves later reads of it.
int readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t /*offset*/, fuse_file_info* info,
            fuse_readdir_flags /*flags*/) {
  if (const int error = faults().on_call(Operation::readdir, path)) return -error;
  const int fd = dup(file_of(info));
  if (fd < 0) return -errno;
  DIR* folder = fdopendir(fd);
  if (folder == nullptr) {
    const int error = errno;
    close(fd);
    return -error;
  }
  rewinddir(folder);
  errno = 0;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): one thread serves every request
  while (const dirent* entry = ::readdir(folder)) {
    struct stat status {};
    status.st_ino = entry->d_ino;
    status.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
    if (fill(buffer, entry->d_name, &status, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  }
  const int error = errno;
  closedir(folder);
  return -error;
}

int releasedir(const char* path, fuse_file_info* info) {
  (void)faults().on_call(Operation::releasedir, path);
  close(file_of(info));
  return 0;
}

int fsyncdir(const char* path, int data_only, fuse_file_info* info) {
  return sync_handle(Operation::fsyncdir, path, data_only, info);
}

}  // namespace

fuse_operations passthrough_operations() {
  fuse_operations operations{};
  operations.init = init;
  operations.getattr = getattr;
  operations.readlink = readlink;
  operations.mknod = mknod;
  operations.mkdir = mkdir;
  operations.unlink = unlink;
  operations.rmdir = rmdir;
  operations.symlink = symlink;
  operations.rename = rename;
  operations.link = link;
  operations.chmod = chmod;
  operations.chown = chown;
  operations.truncate = truncate;
  operations.utimens = utimens;
  operations.open = open;
  operations.create = create;
  operations.read = read;
  operations.write = write;
  operations.flush = flush;
  operations.release = release;
  operations.fsync = fsync;
  operations.fallocate = fallocate;
  operations.statfs = statfs;
  operations.opendir = opendir;
  operations.readdir = readdir;
  operations.releasedir = releasedir;
  operations.fsyncdir = fsyncdir;
  return operations;
}

}  // namespace faultfs
