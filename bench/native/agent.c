/* An agent that exits the moment it runs. Static and without a C library,
 * so that exec has almost nothing to load and a launch benchmark measures
 * the launcher rather than the program it starts. */
__attribute__((noreturn)) void _start(void) {
    /* exit_group(0) */
    __asm__ volatile("movl $231, %%eax\n\txorl %%edi, %%edi\n\tsyscall" ::: "rax", "rdi", "memory");
    __builtin_unreachable();
}
