// A share with a round trip per request, for the share benchmark: a
// read-only pass-through FUSE file system over a source directory that
// sleeps a fixed time before it answers each lookup, getattr, open,
// opendir, readdir and read, as a network file system waits for its server.
// The page cache is off (direct_io, no attribute or entry caching), so every
// run pays every round trip; the file system answers on many threads at
// once, so requests from several readers overlap as they do on a real share.
//
//   latencyfs <microseconds> <source directory> <mount point> [FUSE options]
//
// It mounts and goes to the background (add -f to stay in the foreground);
// `fusermount3 -u <mount point>` (or umount as root) ends it. Built by
// bench/CMakeLists.txt when libfuse3-dev is installed.
#define FUSE_USE_VERSION 35

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

long delayMicros = 0;
std::string source;

// The round trip every answer waits for.
void roundtrip() {
  struct timespec wait;
  wait.tv_sec = delayMicros / 1000000;
  wait.tv_nsec = (delayMicros % 1000000) * 1000;
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

std::string real(const char* path) { return source + path; }

void* fsinit(struct fuse_conn_info*, struct fuse_config* cfg) {
  cfg->direct_io = 1;
  cfg->kernel_cache = 0;
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->use_ino = 1;
  return nullptr;
}

int fsgetattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  roundtrip();
  int rc = fi != nullptr ? fstat(static_cast<int>(fi->fh), st) : lstat(real(path).c_str(), st);
  return rc == 0 ? 0 : -errno;
}

int fsopen(const char* path, struct fuse_file_info* fi) {
  roundtrip();
  if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  int fd = open(real(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  fi->direct_io = 1;
  return 0;
}

int fsread(const char*, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  roundtrip();
  ssize_t n = pread(static_cast<int>(fi->fh), buf, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int fsrelease(const char*, struct fuse_file_info* fi) {
  close(static_cast<int>(fi->fh));
  return 0;
}

int fsopendir(const char* path, struct fuse_file_info* fi) {
  roundtrip();
  DIR* dir = opendir(real(path).c_str());
  if (dir == nullptr) return -errno;
  fi->fh = reinterpret_cast<uint64_t>(dir);
  return 0;
}

int fsreaddir(const char*, void* buf, fuse_fill_dir_t filler, off_t, struct fuse_file_info* fi,
              enum fuse_readdir_flags) {
  roundtrip();
  DIR* dir = reinterpret_cast<DIR*>(fi->fh);
  rewinddir(dir);
  for (struct dirent* e; (e = readdir(dir)) != nullptr;) {
    struct stat st;
    std::memset(&st, 0, sizeof st);
    st.st_ino = e->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
    if (filler(buf, e->d_name, &st, 0, static_cast<enum fuse_fill_dir_flags>(0)) != 0) break;
  }
  return 0;
}

int fsreleasedir(const char*, struct fuse_file_info* fi) {
  closedir(reinterpret_cast<DIR*>(fi->fh));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: latencyfs <microseconds> <source directory> <mount point> "
                 "[FUSE options]\n");
    return 2;
  }
  delayMicros = std::strtol(argv[1], nullptr, 10);
  char resolved[PATH_MAX];
  if (realpath(argv[2], resolved) == nullptr) {
    std::perror(argv[2]);
    return 1;
  }
  source = resolved;
  static struct fuse_operations ops;
  ops.init = fsinit;
  ops.getattr = fsgetattr;
  ops.open = fsopen;
  ops.read = fsread;
  ops.release = fsrelease;
  ops.opendir = fsopendir;
  ops.readdir = fsreaddir;
  ops.releasedir = fsreleasedir;
  // Enough threads that no reader waits for a free one: the requests of
  // every reader are in flight at once, as on a share.
  std::vector<char*> args = {argv[0], argv[3], const_cast<char*>("-o"),
                             const_cast<char*>("ro,max_threads=64,max_idle_threads=64")};
  for (int i = 4; i < argc; ++i) args.push_back(argv[i]);
  return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}
