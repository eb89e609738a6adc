/* The floor with no C library under it: bench/floor.c's calls, made as raw
 * syscalls from an entry point of its own, so that what is left is the
 * kernel's part of a copy (execve, two opens, the copy, fchmod, exit) and
 * nothing that any C library does before main or at exit. x86_64 only, as
 * the bench runs there. Built without a stack protector: there is no C
 * library to seed the canary, and nothing here has a buffer on the stack. */
#include <asm/unistd.h>
#include <linux/fcntl.h>

/* The kernel passes argc and argv on the stack; the call wants it 16-byte
 * aligned, which it is at entry only by the ABI's promise. */
__asm__(".text\n"
        ".global _start\n"
        "_start:\n"
        "  xor %ebp, %ebp\n"
        "  mov %rsp, %rdi\n"
        "  and $-16, %rsp\n"
        "  call start\n"
        "  hlt\n");

static long sys6(long n, long a, long b, long c, long d, long e, long f) {
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  register long r9 __asm__("r9") = f;
  long ret;
  __asm__ volatile("syscall"
                   : "=a"(ret)
                   : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
  return ret;
}

static long sys3(long n, long a, long b, long c) { return sys6(n, a, b, c, 0, 0, 0); }

static long copyFileRange(long src, long dst) {
  return sys6(__NR_copy_file_range, src, 0, dst, 0, 1L << 30, 0);
}

static char buf[128 * 1024];

__attribute__((noreturn, used)) void start(long *stack) {
  long argc = stack[0];
  char **argv = (char **)(stack + 1);
  if (argc != 3) sys3(__NR_exit_group, 1, 0, 0);
  long src = sys3(__NR_open, (long)argv[1], O_RDONLY, 0);
  long dst = sys3(__NR_open, (long)argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0666);
  long n = copyFileRange(src, dst);
  if (n < 0) {
    while ((n = sys3(__NR_read, src, (long)buf, sizeof buf)) > 0) sys3(__NR_write, dst, (long)buf, n);
  } else {
    while (copyFileRange(src, dst) > 0) {
    }
  }
  sys3(__NR_fchmod, dst, 0755, 0);
  sys3(__NR_exit_group, 0, 0, 0);
  __builtin_unreachable();
}
