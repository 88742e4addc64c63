#!/bin/sh
# The first process of a power-cut trial's guest (user-mode Linux booted
# with the host's / as its read-only root through hostfs). The kernel hands
# it pc_dir=<the trial's folder> from its command line as an environment
# variable; that folder is mounted again, writable, over itself, and its
# job.sh (written by powercut.py) does the rest: loads the modules, mounts
# the card (/dev/ubda) and the disk image (/dev/ubdb), runs the program and
# prints the markers the host waits for. An init must never return: when the
# job ends the guest powers itself off.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
if ! mount -t hostfs -o "$pc_dir" hostfs "$pc_dir"; then
  echo "PC-ERROR cannot mount the trial folder $pc_dir through hostfs"
else
  . "$pc_dir/job.sh"
fi
exec "$pc_helper" off
