// Thread exit. At finalisation the interpreter ends a daemon thread that asks for the lock with
// pthread_exit, and the forced unwinding would run this module's C++ cleanups without the lock
// (dropping references while the interpreter is torn down) and through noexcept frames. A thread
// inside an operation is parked instead: blocked for ever without the lock, its frames left intact,
// until the process exit ends it. The hook is a C library cleanup handler of the old kind, kept off
// the stack, so the unwinder calls it at the very first frame, before any C++ cleanup.
#include "internal.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <new>

namespace tk {
namespace internal {

__attribute__((tls_model("initial-exec"))) __thread int t_depth = 0;
__attribute__((tls_model("initial-exec"))) __thread bool t_watched = false;

namespace {

[[noreturn]] void park() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);  // signals go to the threads that still run
    for (;;) pause();
}

// Any forced unwinding of a thread inside an operation (the interpreter ending a daemon thread
// at exit, pthread_exit from a callback, a cancellation) parks it: the unwinding would run the
// operation's C++ cleanups, which drop references, without the lock. A thread with no operation
// on its stack unwinds as before.
void on_thread_unwind(void *) {
    if (t_depth > 0) park();
}

using CleanupPush = void (*)(_pthread_cleanup_buffer *, void (*)(void *), void *);
using CleanupPop = void (*)(_pthread_cleanup_buffer *, int);

void unwatch_thread(void *buffer);

// The C library's handler chain, looked up at run time: present in every glibc, absent elsewhere
// (then no thread parks). A thread's handler is removed by a thread-specific key's destructor,
// which allocates nothing at registration for the first keys and reports failure instead of
// aborting for the others.
struct CleanupHooks {
    CleanupPush push = nullptr;
    CleanupPop pop = nullptr;
    pthread_key_t key{};
    CleanupHooks() {
        push = reinterpret_cast<CleanupPush>(dlsym(RTLD_DEFAULT, "_pthread_cleanup_push"));
        pop = reinterpret_cast<CleanupPop>(dlsym(RTLD_DEFAULT, "_pthread_cleanup_pop"));
        if (!push || !pop || pthread_key_create(&key, unwatch_thread) != 0) push = nullptr, pop = nullptr;
    }
};

const CleanupHooks &cleanup_hooks() {
    static const CleanupHooks hooks;
    return hooks;
}

void ignore(void *) {}

// At the thread's end: takes its handler out of the chain wherever it stands (the modules'
// handlers are removed in key order, not in the order they were put in), so the chain never
// leads to freed memory.
void unwatch_thread(void *buffer) {
    auto *mine = static_cast<_pthread_cleanup_buffer *>(buffer);
    const CleanupHooks &hooks = cleanup_hooks();
    _pthread_cleanup_buffer probe;
    hooks.push(&probe, ignore, nullptr);
    _pthread_cleanup_buffer *head = probe.__prev;
    hooks.pop(&probe, 0);
    if (head == mine) {
        hooks.pop(mine, 0);
    } else {
        for (_pthread_cleanup_buffer *b = head; b; b = b->__prev) {
            if (b->__prev == mine) {
                b->__prev = mine->__prev;
                break;
            }
        }
    }
    delete mine;
}

}  // namespace

// Puts the thread's handler in place at its first operation. Its buffer is on the heap: the
// unwinder calls a handler when the frame holding its buffer is left, and a buffer outside the
// stack counts as left at the first frame.
void watch_thread() {
    t_watched = true;
    const CleanupHooks &hooks = cleanup_hooks();
    if (!hooks.push) return;
    auto *buffer = new (std::nothrow) _pthread_cleanup_buffer();
    if (!buffer) return;
    if (pthread_setspecific(hooks.key, buffer) != 0) {
        delete buffer;
        return;
    }
    hooks.push(buffer, on_thread_unwind, nullptr);
}

void warm_thread_exit() { cleanup_hooks(); }

}  // namespace internal

Unlocked::Unlocked() : state_(PyEval_SaveThread()) {}

// The interpreter decides, as for its own threads: during finalisation it ends any thread but
// the finalising one when it asks for the lock, and the thread's exit handler parks it. The
// finalising thread itself (a __del__ run by the last collection) takes the lock and goes on.
Unlocked::~Unlocked() noexcept(false) { PyEval_RestoreThread(state_); }

}  // namespace tk
