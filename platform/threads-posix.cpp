// Threads, locks and wait conditions on POSIX threads.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/platform.h"

struct PlatThread {
  pthread_t id;
  void (*run)(void*);
  void* arg;
};

struct PlatLock {
  pthread_mutex_t mutex;
};

struct PlatWait {
  pthread_cond_t cond;
};

namespace {

void* threadmain(void* self) {
  PlatThread* t = static_cast<PlatThread*>(self);
  t->run(t->arg);
  return nullptr;
}

}  // namespace

PlatThread* platthreadstart(void (*run)(void*), void* arg) {
  PlatThread* t = static_cast<PlatThread*>(std::malloc(sizeof(PlatThread)));
  if (t == nullptr) return nullptr;
  t->run = run;
  t->arg = arg;
  // The thread starts with every signal blocked, so signals reach the main
  // thread alone, whatever handlers the run sets up.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  int failed = pthread_create(&t->id, nullptr, threadmain, t);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (failed != 0) {
    std::free(t);
    return nullptr;
  }
  return t;
}

void platthreadjoin(PlatThread* thread) {
  pthread_join(thread->id, nullptr);
  std::free(thread);
}

PlatLock* platlocknew() {
  PlatLock* lock = static_cast<PlatLock*>(std::malloc(sizeof(PlatLock)));
  if (lock != nullptr && pthread_mutex_init(&lock->mutex, nullptr) != 0) {
    std::free(lock);
    return nullptr;
  }
  return lock;
}

void platlock(PlatLock* lock) { pthread_mutex_lock(&lock->mutex); }

void platunlock(PlatLock* lock) { pthread_mutex_unlock(&lock->mutex); }

void platlockfree(PlatLock* lock) {
  pthread_mutex_destroy(&lock->mutex);
  std::free(lock);
}

PlatWait* platwaitnew() {
  PlatWait* wait = static_cast<PlatWait*>(std::malloc(sizeof(PlatWait)));
  if (wait != nullptr && pthread_cond_init(&wait->cond, nullptr) != 0) {
    std::free(wait);
    return nullptr;
  }
  return wait;
}

void platwaiton(PlatWait* wait, PlatLock* lock) { pthread_cond_wait(&wait->cond, &lock->mutex); }

void platwakeall(PlatWait* wait) { pthread_cond_broadcast(&wait->cond); }

void platwakeone(PlatWait* wait) { pthread_cond_signal(&wait->cond); }

void platwaitfree(PlatWait* wait) {
  pthread_cond_destroy(&wait->cond);
  std::free(wait);
}

int platcpucount() {
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
#endif
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}
