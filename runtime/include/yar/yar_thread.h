/* Threads and thread-local storage. Every thread started here inherits its creator's trace
 * context (yar_trace.h) and runs with SIGPIPE blocked; a child process forked on it has SIGPIPE
 * unblocked again (a block the routine set on it itself too) unless the thread's creator had
 * blocked it. What the child blocks afterwards stays blocked in the children it forks later.
 *
 * In a forked child, the handle of the thread that forked names the child's one thread, and the
 * handle of any other thread of the parent names none: its level calls change nothing, a suspend
 * fails as on an ended thread, a resume does nothing and a wait returns 0 at once. Until it
 * executes a program, the child calls no more of the runtime than these, the level call on its
 * own thread's handle, the class call, and the start of threads and the wait for them where the
 * thread that forked has no trace context (a new thread registers it under a lock another thread
 * may have held at the fork). The runtime's other services, and every lock held at the fork, the
 * forking thread's own mutexes too, are for after exec, as in any fork of a threaded process. */
#ifndef YAR_THREAD_H
#define YAR_THREAD_H

#include "yar_base.h"

typedef struct YAR_THREAD_S *YAR_HANDLE;
#define YAR_INVALID_THREAD ((YAR_HANDLE)0)

/* A thread routine; its result is not used. */
typedef uint32_t (*YAR_THREAD_ROUTINE)(void *param);

/* Windows thread priorities accepted by YAR_Thread_SetPriority. */
enum {
    YAR_THREAD_PRIORITY_IDLE = -15,
    YAR_THREAD_PRIORITY_LOWEST = -2,
    YAR_THREAD_PRIORITY_BELOW_NORMAL = -1,
    YAR_THREAD_PRIORITY_NORMAL = 0,
    YAR_THREAD_PRIORITY_ABOVE_NORMAL = 1,
    YAR_THREAD_PRIORITY_HIGHEST = 2,
    YAR_THREAD_PRIORITY_TIME_CRITICAL = 15
};

/* Windows priority classes accepted by YAR_Thread_SetPriorityClass. */
enum {
    YAR_IDLE_PRIORITY_CLASS = 0x40,
    YAR_BELOW_NORMAL_PRIORITY_CLASS = 0x4000,
    YAR_NORMAL_PRIORITY_CLASS = 0x20,
    YAR_ABOVE_NORMAL_PRIORITY_CLASS = 0x8000,
    YAR_HIGH_PRIORITY_CLASS = 0x80,
    YAR_REALTIME_PRIORITY_CLASS = 0x100
};

struct YAR_THREADPOOLFLEX_S;

YAR_BEGIN_DECLS

/* Starts routine(param). Stack size 0 is the process default. A suspended thread runs its routine
 * only after YAR_Thread_Resume. The last two arguments are ignored. Null on failure, with the
 * system error set. The handle must be waited for once with YAR_Thread_Wait. */
YAR_HANDLE YAR_Thread_Create(YAR_THREAD_ROUTINE routine, void *param, uint32_t stackSize,
                             int32_t suspended, uint32_t unused1, uint32_t unused2);
/* Starts the flexible pool's worker on a thread that is never joined; 1 when started, else 0. */
int YAR_ThreadDetached_Create(struct YAR_THREADPOOLFLEX_S *pool, uint32_t stackSize);
/* Waits for the thread to end and releases the handle; -1 for null or a failed wait. */
int YAR_Thread_Wait(YAR_HANDLE thread);
/* Ends the calling thread now; a runtime thread still releases its start data and trace context. */
void YAR_Thread_Exit(void);
/* Stops the thread where it is until as many resumes as suspends have come; a thread that has not
 * started its routine yet is held before it, one past its routine at its end. A thread inside its
 * routine is stopped with a real-time signal, and the call returns once it stands; a thread may
 * suspend itself. -1 for null, for a thread that has ended (system error 5), or when no signal
 * can stop it (system error 50, below). A stopped thread keeps every lock it holds.
 *
 * A thread inside one of the runtime's own locks (holding it or waiting to take it) is stopped
 * only as it lets go of the last it holds, before it returns from the runtime call; the call
 * returns once it owes that stop, without waiting for the lock. No code of its routine runs
 * before its resume, save the debug sink (yar_debug.h) of a debug output the thread is already
 * in. A resume that comes before it lets go cancels the stop.
 *
 * The signal is SIGRTMIN+4, or the real-time signal whose number the environment variable
 * YAR_SUSPEND_SIGNAL holds when the runtime starts its first thread (a value that names none
 * leaves the runtime without a signal). Its handler is installed then, and runtime threads take
 * the signal only while their routine runs. What of the signal is not a suspend of the runtime's
 * goes on to the action the host had set before: its handler (with its mask), ignore, or the
 * default action. A host that sets its own action on the signal afterwards takes it back. */
int YAR_Thread_Suspend(YAR_HANDLE thread);
/* Lowers the suspend count; the thread runs on when it reaches 0. 0, or -1 for null. */
int YAR_Thread_Resume(YAR_HANDLE thread);
/* Priorities become nice values (raising them needs CAP_SYS_NICE). A thread starts at its process
 * class's normal level; LOWEST to HIGHEST are relative to the class, IDLE and TIME_CRITICAL are the
 * lowest and highest whatever the class. Until a class is set, the process's own nice value at the
 * runtime's first use is the class's. A class applies to every thread of the process. */
int YAR_Thread_SetPriority(YAR_HANDLE thread, int32_t priority);
int YAR_Thread_SetPriorityClass(uint32_t priorityClass);

/* Thread-local slots; -1 is the invalid index. */
int32_t YAR_ThreadTls_Create(void);
int YAR_ThreadTls_SetValue(int32_t index, void *value);
void *YAR_ThreadTls_GetValue(int32_t index);
int YAR_ThreadTls_Destroy(int32_t index);

YAR_END_DECLS

#ifdef __cplusplus
namespace yar {

/* Holds one thread handle; destruction forgets it (it neither waits nor releases). */
class yar_thread {
public:
    yar_thread() = default;

    int Create(YAR_THREAD_ROUTINE routine, void *param, uint32_t stackSize, int32_t suspended,
               uint32_t unused1, uint32_t unused2);
    /* Waits for the thread; the handle is released and forgotten. */
    int Join();
    int Suspend();
    int Resume();
    int SetPriority(int32_t priority);
    /* -1 when no thread is held. */
    int SetPriorityClass(uint32_t priorityClass);
    YAR_HANDLE Handle() const { return m_handle; }

private:
    YAR_HANDLE m_handle = YAR_INVALID_THREAD;
};

}  // namespace yar
#endif

#endif
