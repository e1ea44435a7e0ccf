// The path for C libraries whose posix_spawn cannot report a failed exec.
//
// The child is made with clone(CLONE_VM | CLONE_VFORK) on a stack of its
// own, as glibc's own posix_spawn does from 2.24 on: it borrows the
// caller's memory instead of copying it, so the cost does not grow with the
// caller's size, and no commit charge for a copy can fail with ENOMEM. The
// caller is suspended until the child has exec'd or exited. Where the clone
// is refused (a seccomp filter, an emulator), the same child is forked.
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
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

// The kernel's signal numbers run from 1 to 64 on every Linux architecture,
// and its signal sets are 8 bytes, whatever size the C library's sigset_t.
constexpr int last_signal = 64;
constexpr std::size_t kernel_sigset_size = 8;

// The kernel's own sigaction record. Only the handler, which comes first on
// the architectures we build for, is read or set; the rest stays zero,
// which is what SIG_DFL wants. Large enough for every layout of the rest.
struct kernel_sigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
    std::uint64_t spare[2];
};

// The child's stack: the child runs only its own small frames and exec.
constexpr std::size_t child_stack_size = std::size_t{64} * 1024;

// Everything the child needs, prepared by the parent before the child
// exists. The child only reads it.
struct child_context {
    char* const* argv;
    int channel;
    int parent_end;
    const sigset_t* caller_mask;
};

// The functions that run in the child are left out of AddressSanitizer's
// instrumentation (no_sanitize_address), as the C library's own spawn child
// is never instrumented. The child runs on a stack the sanitizer does not
// know, in memory it shares with the parent, shadow included: the guard
// zones of its frames would be marked in the parent's shadow and left there
// by exec, and before _exit the sanitizer refuses to clear a stack it cannot
// place, and says so.

// The C library's wrappers are bypassed for signal state: glibc refuses
// to touch the signals it uses itself (32 and 33), yet they too must be
// blocked around the clone and carry no handler of the parent's in the
// child. Both calls return 0 or -errno, and leave errno alone.
[[gnu::no_sanitize_address]] long set_thread_mask(const sigset_t* mask, sigset_t* old) noexcept {
    return syscall(SYS_rt_sigprocmask, SIG_SETMASK, mask, old, kernel_sigset_size);
}

[[gnu::no_sanitize_address]] long signal_action(int signo, const kernel_sigaction* action,
                                                kernel_sigaction* old) noexcept {
    return syscall(SYS_rt_sigaction, signo, action, old, kernel_sigset_size);
}

// The child shares the caller's memory until it execs: any handler of the
// parent's that ran here would act on the parent's state (the interpreter's
// would flag the signal as the parent's own and write to its wakeup
// descriptor). So every caught signal goes back to its default while all
// are still blocked; ignored ones stay ignored, as exec would keep them,
// except SIGPIPE, which the agent must get at its default. Returns 0 or an
// errno.
[[gnu::no_sanitize_address]] int reset_signal_handlers() noexcept {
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

// Ends a child that could not even report its failure. Not abort(): glibc
// before 2.25 aims raise() at the thread id cached in the parent's memory,
// which a CLONE_VM child shares, so abort() would signal the parent.
[[noreturn, gnu::no_sanitize_address]] void end_child_abnormally() noexcept {
    static constexpr char notice[] =
        "velmora: fatal error: the agent's child could not report its failed exec\n";
    ssize_t ignored = write(STDERR_FILENO, notice, sizeof notice - 1);
    (void)ignored;
    kernel_sigaction default_action{};
    default_action.handler = SIG_DFL;
    signal_action(SIGABRT, &default_action, nullptr);
    sigset_t unblocked;
    sigemptyset(&unblocked);
    set_thread_mask(&unblocked, nullptr);
    syscall(SYS_kill, syscall(SYS_getpid), SIGABRT);
    _exit(127);
}

// Runs in the child, between its creation and the exec. It shares the
// parent's memory (and errno) while the parent is suspended, so it makes
// only async-signal-safe calls, allocates nothing, takes no lock, and
// writes nothing but its own stack and its own kernel state. It never
// returns: a return would take the C library's clone wrapper on into the
// parent's code. Never inlined or merged with its caller, whose frame
// lives on the parent's stack.
[[gnu::noinline, gnu::no_sanitize_address]] int run_child(void* argument) noexcept {
    const auto* context = static_cast<const child_context*>(argument);
    close(context->parent_end);
    int error = reset_signal_handlers();
    if (error == 0) {
        if (set_thread_mask(context->caller_mask, nullptr) == -1) {
            error = errno;
        } else {
            // Not execvp: on ENOEXEC it runs the file with /bin/sh, so a
            // file the kernel refuses (another architecture, no #!) would
            // "start". The path has a slash, so PATH would never be searched.
            execv(context->argv[0], context->argv);
            error = errno;
        }
    }
    auto code = static_cast<std::uint32_t>(error);
    const unsigned char record[record_size] = {static_cast<unsigned char>(code >> 24),
                                               static_cast<unsigned char>(code >> 16),
                                               static_cast<unsigned char>(code >> 8),
                                               static_cast<unsigned char>(code),
                                               record_tag[0],
                                               record_tag[1],
                                               record_tag[2],
                                               record_tag[3]};
    if (write(context->channel, record, sizeof record) != -1) _exit(1);
    end_child_abnormally();
}

// Creates the child: returns its pid, or -1 with errno set by fork. Kept
// out of line so that the compiler cannot lay any of its state in a frame
// that the child's code might share.
[[gnu::noinline]] pid_t create_child(child_context* context) noexcept {
    long page = sysconf(_SC_PAGESIZE);
    auto guard = static_cast<std::size_t>(page > 0 ? page : 4096);
    std::size_t size = guard + child_stack_size;
    // A guard page below the stack: an overflow faults in the child instead
    // of writing over whatever of the parent's lies beneath.
    constexpr int anonymous = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
    // cppcheck-suppress invalidFunctionArg ; an anonymous mapping's descriptor is -1
    void* stack = mmap(nullptr, size, PROT_NONE, anonymous, -1, 0);
    if (stack != MAP_FAILED) {
        auto* base = static_cast<unsigned char*>(stack);
        pid_t pid = -1;
        if (mprotect(base + guard, child_stack_size, PROT_READ | PROT_WRITE) == 0) {
            // The stack grows down from the top of the mapping. No
            // CLONE_FILES and no CLONE_SIGHAND: the child's close and
            // sigaction change only its own copies.
            pid = clone(run_child, base + size, CLONE_VM | CLONE_VFORK | SIGCHLD, context);
        }
        // The child has exec'd or exited by now (CLONE_VFORK): its stack is
        // no longer in use.
        munmap(stack, size);
        if (pid != -1) return pid;
    }
    // A seccomp filter may refuse CLONE_VM, or the mapping may fail: a
    // copy of the caller serves the same child, only more slowly.
    pid_t pid = fork();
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

}  // namespace

launch_result fork_exec_child(char* const argv[]) noexcept {
    // Close-on-exec makes a successful exec visible as end of file; the
    // packet socket delivers a failure record whole or not at all. Kept even
    // though the child shares our memory: where the clone becomes a copy
    // (valgrind, qemu-user, the fork fallback) only the channel carries.
    int channel[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) == -1) {
        return launch_result::failed(LaunchError::os_error(errno));
    }
    // Every signal stays blocked until the child has reset its handlers,
    // so none of ours can run there; the caller's own are delivered once
    // its mask is back.
    sigset_t all;
    sigset_t caller_mask;
    // Not sigfillset: glibc's leaves out the two signals it keeps for itself.
    std::memset(&all, 0xff, sizeof all);
    sigemptyset(&caller_mask);
    set_thread_mask(&all, &caller_mask);
    child_context context{argv, channel[1], channel[0], &caller_mask};
    pid_t pid = create_child(&context);
    int create_error = errno;
    set_thread_mask(&caller_mask, nullptr);
    if (pid == -1) {
        close(channel[0]);
        close(channel[1]);
        return launch_result::failed(LaunchError::os_error(create_error));
    }

    close(channel[1]);
    unsigned char record[record_size];
    ssize_t received = 0;
    do {
        received = recv(channel[0], record, sizeof record, 0);
    } while (received == -1 && errno == EINTR);
    int read_error = errno;
    if (received == 0) {
        close(channel[0]);
        return launch_result::started(pid);
    }
    bool is_record = received == static_cast<ssize_t>(record_size);
    if (is_record && std::memcmp(record + 4, record_tag, sizeof record_tag) != 0) {
        fatal_error("the agent's child sent a malformed status record");
    }
    // The child did not exec. Reap it before closing our end, so that a
    // child still writing its report is not cut off mid-way.
    reap(pid);
    close(channel[0]);
    if (received == -1) fail_with_errno("could not read the agent's start status", read_error);
    if (!is_record) fatal_error("the agent's child sent a status record of the wrong size");
    std::uint32_t code = std::uint32_t{record[0]} << 24 | std::uint32_t{record[1]} << 16 |
                         std::uint32_t{record[2]} << 8 | std::uint32_t{record[3]};
    return launch_result::failed(LaunchError::os_error(static_cast<std::int32_t>(code)));
}

}  // namespace velmora
