/*
 * Wraps pthread mutexes behind an opaque handle that owns a heap-allocated pthread_mutex_t from
 * os_mutex_create until os_mutex_destroy. Lock and unlock share mutex_call and differ only in the
 * pthread function and the message they pass in.
 */
#include <pthread.h>
#include <stdio.h>

#include <new>

#include "os_api.h"

extern "C" os_sts_t os_mutex_create(os_mutex_t* handle) {
  if (handle == nullptr) {
    return OS_STS_INVALID_ARG;
  }
  // A pthread mutex must not be copied, so it stays at one heap address and only the pointer
  // travels. With nothrow, a failed allocation becomes a status instead of an exception.
  pthread_mutex_t* m = new (std::nothrow) pthread_mutex_t;
  if (m == nullptr) {
    return OS_STS_MUTEX_FAILED;
  }
  os_sts_t sts = OS_STS_SUCCESS;
  if (pthread_mutex_init(m, nullptr) != 0) {
    printf("\n****** PROBLEM IN CREATING MUTEX*********");
    sts = OS_STS_MUTEX_FAILED;
  }
  *handle = m;
  return sts;
}

extern "C" os_sts_t os_mutex_destroy(os_mutex_t handle) {
  pthread_mutex_t* m = static_cast<pthread_mutex_t*>(handle);
  // A null handle counts as already destroyed here, while lock and unlock reject it.
  if (m == nullptr) {
    return OS_STS_SUCCESS;
  }
  if (pthread_mutex_destroy(m) != 0) {
    printf("\n*OS MUTEX DESTROY PROBLEM");
  }
  delete m;
  return OS_STS_SUCCESS;
}

// The driver's callers ignore lock results, so a failing platform call is only reported.
static os_sts_t mutex_call(os_mutex_t handle, int (*call)(pthread_mutex_t*), const char* problem) {
  if (handle == nullptr) {
    printf("\n*mutex is NULL");
    return OS_STS_INVALID_ARG;
  }
  if (call(static_cast<pthread_mutex_t*>(handle)) != 0) {
    printf("%s", problem);
  }
  return OS_STS_SUCCESS;
}

extern "C" os_sts_t os_mutex_lock(os_mutex_t handle) {
  return mutex_call(handle, pthread_mutex_lock, "\n*OS MUTEX LOCK PROBLEM");
}

extern "C" os_sts_t os_mutex_unlock(os_mutex_t handle) {
  return mutex_call(handle, pthread_mutex_unlock, "\n*OS MUTEX UNLOCK PROBLEM");
}
