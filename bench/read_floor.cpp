// The pure-read floor for the whole-run benchmark: opens every file of a
// directory (in the enumeration's order, as korvaten meets them), reads it
// through a buffer of its own (1 MiB unless --buffer says how many bytes)
// and computes nothing, on n threads that take the next file in turn. With
// --willneed k, one thread instead asks the kernel (posix_fadvise WILLNEED)
// for the k files after the one it reads.
//
//   read_floor <threads> <directory> [--willneed k] [--buffer bytes]
//
// Prints the bytes read. Built by bench/run-bench.py (c++ -O2 -pthread).
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: read_floor <threads> <directory> [--willneed k] [--buffer bytes]\n");
    return 2;
  }
  int threads = std::atoi(argv[1]);
  std::string dir = argv[2];
  int willneed = 0;
  std::size_t buffer = 1 << 20;
  for (int a = 3; a + 1 < argc; a += 2) {
    if (std::strcmp(argv[a], "--willneed") == 0) willneed = std::atoi(argv[a + 1]);
    if (std::strcmp(argv[a], "--buffer") == 0) buffer = std::strtoull(argv[a + 1], nullptr, 10);
  }
  if (buffer == 0) return 2;
  std::vector<std::string> paths;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 1;
  for (dirent* e; (e = readdir(d)) != nullptr;) {
    const char* dot = std::strrchr(e->d_name, '.');
    if (dot != nullptr && strcasecmp(dot, ".nes") == 0) paths.push_back(dir + "/" + e->d_name);
  }
  closedir(d);

  std::atomic<std::size_t> next{0};
  std::atomic<long long> total{0};
  auto reader = [&] {
    std::vector<char> buf(buffer);
    std::vector<int> ahead;  // open descriptors of the hinted files, in order
    std::size_t hinted = 0;
    long long bytes = 0;
    for (std::size_t i; (i = next++) < paths.size();) {
      while (willneed > 0 && hinted < paths.size() && hinted <= i + willneed) {
        int fd = open(paths[hinted].c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
        ahead.push_back(fd);
        ++hinted;
      }
      int fd = willneed > 0 ? ahead[i] : open(paths[i].c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 0;) bytes += n;
      close(fd);
    }
    total += bytes;
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back(reader);
  reader();
  for (std::thread& t : pool) t.join();
  std::printf("%lld\n", total.load());
  return 0;
}
