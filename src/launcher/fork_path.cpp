// The path for glibc before 2.28, whose posix_spawnp does not report every
// failed exec (see libc_version.cpp); and, on any C library, musl's
// included, for a start whose posix_spawnp could not make its child
// (spawn_path.cpp).
//
// The child is made with vfork(), as CPython's _posixsubprocess does: it
// borrows the caller's memory until its exec instead of copying it, so the
// cost does not grow with the caller's size, and no commit charge for a copy
// can fail with ENOMEM. The calling thread is suspended until the child has
// exec'd or exited.
//
// Not the C library's clone() with CLONE_VM: before glibc 2.24 that
// wrapper's child stores -1 into the pid and tid cached in the calling
// thread's descriptor (glibc bug 19957), which the child shares, and
// nothing restores them; raise(), pthread_kill(), setuid() across threads
// and abort() then fail in that thread for good. glibc's vfork() leaves
// them whole: before 2.25, which removed the pid cache, it saves the cached
// pid and restores it in the parent; the tid it never touches.
//
// Where vfork is refused (a seccomp filter), the same child is forked.
//
// The kernel's signal interface below is taken as x86-64 and aarch64 have
// it: the handler first in its sigaction record, 64 signals. Others differ
// (MIPS puts the flags first and has 128 signals; alpha and SPARC pass
// rt_sigaction one argument more), so a build for another machine stops here
// until it is checked.
#if !defined(__x86_64__) && !defined(__aarch64__)
#error "the kernel's sigaction record is known for x86-64 and aarch64 only: check this machine's"
#endif

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/fatal.hpp"
#include "launcher/creation.hpp"

namespace velmora {
namespace {

// The child's report of a failed step: the errno, big-endian, then a tag
// that tells a real record from anything else on the channel.
constexpr std::size_t record_size = 8;
constexpr char record_tag[4] = {'N', 'O', 'E', 'X'};

[[noreturn]] void fail_with_errno(const char* message, int code) noexcept {
    char description[128];
    describe_error(code, description);
    fatal_error(message, description);
}

// The kernel's signals, 1 to _NSIG - 1 (64 on x86-64 and aarch64), and the
// size of its signal sets, whatever the size of the C library's sigset_t
// (which is larger, so it serves as the buffer).
constexpr int last_signal = _NSIG - 1;
constexpr std::size_t kernel_sigset_size = last_signal / 8;
static_assert(last_signal == 64, "the kernel's signal set is taken to be 64 bits");

// The kernel's own sigaction record. Only the handler, which comes first on
// x86-64 and aarch64, is read or set; the rest stays zero, which is what
// SIG_DFL wants. Large enough for every layout of the rest.
struct kernel_sigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
    std::uint64_t spare[2];
};

// Everything the child needs, prepared by the parent before the child
// exists, and the two words in which the child leaves its outcome. Where
// vfork shares the caller's memory, the caller finds them written when it
// resumes, which is only after the child's exec or exit: the outcome is
// known without reading the channel, which a stranger's fork in the window
// may keep open for as long as it likes. Where vfork became a copy (the
// fork fallback, valgrind, qemu-user), the caller's words stay as it set
// them, and the channel carries the outcome.
struct child_context {
    char* const* argv;
    int channel;
    int parent_end;
    const sigset_t* caller_mask;
    volatile int ran_in_caller_memory;
    // The errno of the step that failed, 0 while none has.
    volatile int error;
};

// The child's close and write, straight to the kernel: glibc's and musl's
// wrappers are cancellation points, and a cancellation acted on in the child
// would run the exit of the caller's thread there, on the caller's memory.
// fork_exec_child disables cancellation for the whole launch; these are a
// second guard, should that ever fail or move. syscall() itself is no
// cancellation point in either library.
void close_raw(int fd) noexcept {
    syscall(SYS_close, fd);
}

long write_raw(int fd, const void* data, std::size_t size) noexcept {
    return syscall(SYS_write, fd, data, size);
}

// Signal state through the system calls themselves: glibc's wrappers refuse
// the two signals it keeps for itself (32 and 33), yet they too must be
// blocked around the creation and carry no handler of the caller's in the
// child. syscall() returns -1 and sets errno on failure, as the wrappers do.
long set_thread_mask(const sigset_t* mask, sigset_t* old) noexcept {
    return syscall(SYS_rt_sigprocmask, SIG_SETMASK, mask, old, kernel_sigset_size);
}

long signal_action(int signo, const kernel_sigaction* action, kernel_sigaction* old) noexcept {
    return syscall(SYS_rt_sigaction, signo, action, old, kernel_sigset_size);
}

// The child shares the caller's memory until it execs: any handler of the
// caller's that ran here would act on the caller's state (the interpreter's
// would flag the signal as the caller's own and write to its wakeup
// descriptor). So every caught signal goes back to its default while all
// are still blocked; ignored ones stay ignored, as exec would keep them,
// except SIGPIPE, which the agent must get at its default. Returns 0 or an
// errno.
int reset_signal_handlers() noexcept {
    kernel_sigaction default_action{};
    default_action.handler = SIG_DFL;
    for (int signo = 1; signo <= last_signal; ++signo) {
        if (signo == SIGKILL || signo == SIGSTOP) continue;
        kernel_sigaction current{};
        if (signo != SIGPIPE) {
            if (signal_action(signo, nullptr, &current) == -1) return errno;
            if (current.handler == SIG_DFL || current.handler == SIG_IGN) continue;
        }
        if (signal_action(signo, &default_action, nullptr) == -1) return errno;
    }
    return 0;
}

// Ends a child whose failure record could not be written to the channel, by
// SIGABRT as abort() would. A child that shared the caller's memory has left
// its errno there, and the caller reports the failure all the same; a copy's
// caller reads end of file and reports a start. Not abort() itself: before
// glibc 2.25 raise() signals the pid and tid cached in the thread's
// descriptor, which a vfork child shares with the caller's thread, so it
// would signal the caller.
[[noreturn]] void end_child_abnormally() noexcept {
    static constexpr char notice[] =
        "velmora: fatal error: the agent's child could not write the record of its failed start "
        "to the status channel\n";
    write_raw(STDERR_FILENO, notice, sizeof notice - 1);
    // The caller may ignore or block SIGABRT, and its mask is not back where
    // resetting the handlers or restoring it failed.
    kernel_sigaction default_action{};
    default_action.handler = SIG_DFL;
    signal_action(SIGABRT, &default_action, nullptr);
    sigset_t unblocked;
    sigemptyset(&unblocked);
    set_thread_mask(&unblocked, nullptr);
    syscall(SYS_kill, syscall(SYS_getpid), SIGABRT);
    _exit(127);
}

// Runs in the child, between its creation and the exec. While it shares the
// caller's memory, the caller's thread is suspended but its other threads
// are not: so it makes only async-signal-safe calls, reaches no
// cancellation point, allocates nothing, takes no lock, and writes nothing
// but its own frames (below the caller's stack pointer), its own kernel
// state and the context's two outcome words. The only other write is the
// suspended thread's errno, which the caller does not read after a creation
// that succeeded. It never returns: a return would run the caller's code in
// the child, on the caller's stack, which the caller then resumes with
// whatever the child left there. Never inlined into the function that calls
// vfork, whose frame is the caller's.
[[noreturn, gnu::noinline]] void run_child(child_context& context) noexcept {
    context.ran_in_caller_memory = 1;
    close_raw(context.parent_end);
    int error = reset_signal_handlers();
    if (error == 0) {
        if (set_thread_mask(context.caller_mask, nullptr) == -1) {
            error = errno;
        } else {
            // Not execvp: on ENOEXEC it runs the file with /bin/sh, so a
            // file the kernel refuses (another architecture, no #!) would
            // "start". The path has a slash, so PATH would never be searched.
            execv(context.argv[0], context.argv);
            error = errno;
        }
    }
    context.error = error;
    auto code = static_cast<std::uint32_t>(error);
    const unsigned char record[record_size] = {static_cast<unsigned char>(code >> 24),
                                               static_cast<unsigned char>(code >> 16),
                                               static_cast<unsigned char>(code >> 8),
                                               static_cast<unsigned char>(code),
                                               record_tag[0],
                                               record_tag[1],
                                               record_tag[2],
                                               record_tag[3]};
    if (write_raw(context.channel, record, sizeof record) != -1) _exit(1);
    end_child_abnormally();
}

// vfork's child returns here, on the caller's stack, and only calls
// run_child, which never comes back. Kept out of line and small: the child
// runs in this frame until that call, and the caller then returns through
// it, so it holds as little as it can.
[[gnu::noinline]] pid_t vfork_child(child_context& context) noexcept {
    // The checks' reason against vfork, that the caller waits for the
    // child's exec, is the reason for it here.
    // NOLINTNEXTLINE(bugprone-unsafe-functions,cert-msc24-c,cert-msc33-c,clang-analyzer-security.insecureAPI.vfork)
    pid_t pid = vfork();
    // The analyzer allows only exec and _exit after vfork; run_child makes
    // only calls that are as safe there (see above) before it does either.
    // NOLINTNEXTLINE(clang-analyzer-unix.Vfork)
    if (pid == 0) run_child(context);
    return pid;
}

// Returns the child's pid, or -1 with errno set by vfork or fork.
pid_t create_child(child_context& context) noexcept {
    pid_t pid = vfork_child(context);
    // A sandbox's seccomp filter refuses vfork with whatever errno its
    // author chose (EPERM, ENOSYS, EINVAL and EACCES are all met): a copy of
    // the caller serves the same child, only more slowly, as subprocess's
    // serves on any failure of vfork. Only the process limit (EAGAIN) and
    // want of kernel memory (ENOMEM) are reported at once: a fork would
    // meet them too.
    if (pid != -1 || errno == EAGAIN || errno == ENOMEM) return pid;
    pid = fork();
    if (pid == 0) run_child(context);
    return pid;
}

void reap(pid_t pid) noexcept {
    while (waitpid(pid, nullptr, 0) == -1) {
        if (errno == EINTR) continue;
        // With SIGCHLD ignored the kernel has already reaped the child;
        // that is the outcome we wanted, not a fault.
        if (errno == ECHILD) return;
        fail_with_errno("could not reap the agent's failed child", errno);
    }
}

// The status channel, read where the child did not share our memory.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a descriptor, then a pid
launch_result read_channel(int channel, pid_t pid) noexcept {
    unsigned char record[record_size];
    ssize_t received = 0;
    do {
        received = recv(channel, record, sizeof record, 0);
    } while (received == -1 && errno == EINTR);
    int read_error = errno;
    if (received == 0) return launch_result::started(pid);
    bool is_record = received == static_cast<ssize_t>(record_size);
    if (is_record && std::memcmp(record + 4, record_tag, sizeof record_tag) != 0) {
        fatal_error("the agent's child sent a malformed status record");
    }
    // The child did not exec: a failed start leaves no child behind.
    reap(pid);
    if (received == -1) fail_with_errno("could not read the agent's start status", read_error);
    if (!is_record) fatal_error("the agent's child sent a status record of the wrong size");
    std::uint32_t code = std::uint32_t{record[0]} << 24 | std::uint32_t{record[1]} << 16 |
                         std::uint32_t{record[2]} << 8 | std::uint32_t{record[3]};
    return launch_result::failed(LaunchError::os_error(static_cast<std::int32_t>(code)));
}

launch_result create_and_wait(char* const argv[]) noexcept {
    // Close-on-exec makes a successful exec visible as end of file; the
    // packet socket delivers a failure record whole or not at all.
    int channel[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) == -1) {
        return launch_result::failed(LaunchError::os_error(errno));
    }
    // Every signal stays blocked until the child has reset its handlers,
    // so none of ours can run there; the caller's own are delivered once
    // its mask is back. Setting a valid mask cannot fail.
    sigset_t all;
    sigset_t caller_mask;
    // Not sigfillset: glibc's leaves out the two signals it keeps for itself.
    std::memset(&all, 0xff, sizeof all);
    sigemptyset(&caller_mask);
    set_thread_mask(&all, &caller_mask);
    child_context context{argv, channel[1], channel[0], &caller_mask, 0, 0};
    pid_t pid = create_child(context);
    int create_error = errno;
    set_thread_mask(&caller_mask, nullptr);
    close(channel[1]);
    if (pid == -1) {
        close(channel[0]);
        return launch_result::failed(LaunchError::os_error(create_error));
    }
    if (context.ran_in_caller_memory == 0) {
        launch_result outcome = read_channel(channel[0], pid);
        close(channel[0]);
        return outcome;
    }
    // The child has exec'd or exited by now, and left its outcome here: no
    // copy of the channel that a stranger keeps can hold us.
    close(channel[0]);
    int error = context.error;
    if (error == 0) return launch_result::started(pid);
    reap(pid);
    return launch_result::failed(LaunchError::os_error(error));
}

}  // namespace

launch_result fork_exec_child(char* const argv[]) noexcept {
    // A cancellation of the calling thread, pending or arriving meanwhile,
    // acts at the caller's next cancellation point, not inside the launch,
    // where it would leave the channel open and the child unknown: as glibc's
    // and musl's posix_spawn do around their own child.
    int cancel_state = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    launch_result outcome = create_and_wait(argv);
    pthread_setcancelstate(cancel_state, nullptr);
    return outcome;
}

}  // namespace velmora
