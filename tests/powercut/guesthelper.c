// The few things the power-cut trials' guest needs that its borrowed root
// (the host's, through hostfs) has no tool for: there is no kmod inside, so
// "load" hands each module file to finit_module; "off" powers the guest off
// after a sync, as an init that ends must not return.
//   guesthelper load FILE.ko...    guesthelper off
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/reboot.h>
#include <sys/syscall.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "off") == 0) {
    sync();
    reboot(RB_POWER_OFF);
    perror("reboot");
    return 1;
  }
  if (argc < 3 || strcmp(argv[1], "load") != 0) {
    fprintf(stderr, "usage: guesthelper load FILE.ko... | off\n");
    return 2;
  }
  int failed = 0;
  for (int i = 2; i < argc; ++i) {
    int fd = open(argv[i], O_RDONLY | O_CLOEXEC);
    // Stands in for finit_module(2); a module that is there already
    // (EEXIST) is fine.
    if (fd < 0 || (syscall(SYS_finit_module, fd, "", 0) != 0 && errno != EEXIST)) {
      perror(argv[i]);
      failed = 1;
    }
    if (fd >= 0) close(fd);
  }
  return failed;
}
