// Threads, locks and wait conditions on the Win32 API (Windows Vista and
// later: slim reader/writer locks and condition variables), so the program
// needs no thread library beside it.
#include <windows.h>

#include <new>

#include "platform/platform.h"

struct PlatThread {
  void (*run)(void*);
  void* arg;
  HANDLE handle;
};

struct PlatLock {
  SRWLOCK lock;
};

struct PlatWait {
  CONDITION_VARIABLE cond;
};

namespace {

DWORD WINAPI threadmain(LPVOID self) {
  PlatThread* t = static_cast<PlatThread*>(self);
  t->run(t->arg);
  return 0;
}

}  // namespace

PlatThread* platthreadstart(void (*run)(void*), void* arg) {
  PlatThread* t = new (std::nothrow) PlatThread{run, arg, nullptr};
  if (t == nullptr) return nullptr;
  // The C run-time keeps no state per thread that the readers use (they
  // call _read, _close and the CRC only), so CreateThread will do.
  t->handle = CreateThread(nullptr, 0, threadmain, t, 0, nullptr);
  if (t->handle == nullptr) {
    delete t;
    return nullptr;
  }
  return t;
}

void platthreadjoin(PlatThread* thread) {
  WaitForSingleObject(thread->handle, INFINITE);
  CloseHandle(thread->handle);
  delete thread;
}

PlatLock* platlocknew() {
  PlatLock* lock = new (std::nothrow) PlatLock;
  if (lock != nullptr) InitializeSRWLock(&lock->lock);
  return lock;
}

void platlock(PlatLock* lock) { AcquireSRWLockExclusive(&lock->lock); }

void platunlock(PlatLock* lock) { ReleaseSRWLockExclusive(&lock->lock); }

void platlockfree(PlatLock* lock) { delete lock; }

PlatWait* platwaitnew() {
  PlatWait* wait = new (std::nothrow) PlatWait;
  if (wait != nullptr) InitializeConditionVariable(&wait->cond);
  return wait;
}

void platwaiton(PlatWait* wait, PlatLock* lock) {
  SleepConditionVariableSRW(&wait->cond, &lock->lock, INFINITE, 0);
}

void platwakeall(PlatWait* wait) { WakeAllConditionVariable(&wait->cond); }

void platwakeone(PlatWait* wait) { WakeConditionVariable(&wait->cond); }

void platwaitfree(PlatWait* wait) { delete wait; }

int platcpucount() {
  DWORD_PTR process = 0, system = 0;
  int n = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) {
    for (; process != 0; process &= process - 1) ++n;
  }
  if (n > 0) return n;
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? static_cast<int>(info.dwNumberOfProcessors) : 1;
}
