// Threads, locks and wait conditions on POSIX threads.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <new>

#include "platform/platform.h"

struct PlatThread {
  void (*run)(void*);
  void* arg;
  pthread_t id;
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

// A new T set up by init (pthread_mutex_init, pthread_cond_init), or null
// when memory runs out or init fails.
template <typename T, typename Init>
T* madewith(Init init) {
  T* made = new (std::nothrow) T;
  if (made != nullptr && init(made) != 0) {
    delete made;
    return nullptr;
  }
  return made;
}

}  // namespace

PlatThread* platthreadstart(void (*run)(void*), void* arg) {
  PlatThread* t = new (std::nothrow) PlatThread{run, arg, {}};
  if (t == nullptr) return nullptr;
  // The thread starts with every signal blocked, so signals reach the main
  // thread alone, whatever handlers the run sets up.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  int failed = pthread_create(&t->id, nullptr, threadmain, t);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (failed != 0) {
    delete t;
    return nullptr;
  }
  return t;
}

void platthreadjoin(PlatThread* thread) {
  pthread_join(thread->id, nullptr);
  delete thread;
}

PlatLock* platlocknew() {
  return madewith<PlatLock>([](PlatLock* l) { return pthread_mutex_init(&l->mutex, nullptr); });
}

void platlock(PlatLock* lock) { pthread_mutex_lock(&lock->mutex); }

void platunlock(PlatLock* lock) { pthread_mutex_unlock(&lock->mutex); }

void platlockfree(PlatLock* lock) {
  pthread_mutex_destroy(&lock->mutex);
  delete lock;
}

PlatWait* platwaitnew() {
  return madewith<PlatWait>([](PlatWait* w) { return pthread_cond_init(&w->cond, nullptr); });
}

void platwaiton(PlatWait* wait, PlatLock* lock) { pthread_cond_wait(&wait->cond, &lock->mutex); }

void platwakeall(PlatWait* wait) { pthread_cond_broadcast(&wait->cond); }

void platwakeone(PlatWait* wait) { pthread_cond_signal(&wait->cond); }

void platwaitfree(PlatWait* wait) {
  pthread_cond_destroy(&wait->cond);
  delete wait;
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
