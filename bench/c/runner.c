/* Times commands: runs each of them `rounds` times, alternating their order from round to round,
 * and prints one line per run: "<command index> <wall ms> <peak KiB> <exit status> <cpu ms>". It is
 * a small static program so that a child's peak memory does not start from a large parent's, and
 * one process spawns every run so that each run meets the same conditions. Output of the commands
 * goes to /dev/null.
 *
 *   runner rounds cmd1 [args...] [-- cmd2 [args...]]... */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static int runOnce(char **argv, double *ms, long *kib, double *cpu) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &fa, NULL, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    struct rusage ru;
    if (wait4(pid, &status, 0, &ru) != pid) return -1;
    clock_gettime(CLOCK_MONOTONIC, &t1);
    *ms = (double)(t1.tv_sec - t0.tv_sec) * 1e3 + (double)(t1.tv_nsec - t0.tv_nsec) / 1e6;
    *kib = ru.ru_maxrss;
    *cpu = (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
           (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int main(int argc, char **argv) {
    if (argc < 3) return 2;
    int rounds = atoi(argv[1]);
    char **cmds[16];
    int n = 0;
    cmds[n++] = argv + 2;
    for (int i = 2; i < argc; i++) {
        if (strcmp(argv[i], "--") == 0) {
            argv[i] = NULL;
            if (i + 1 < argc && n < 16) cmds[n++] = argv + i + 1;
        }
    }
    for (int r = 0; r < rounds; r++) {
        for (int k = 0; k < n; k++) {
            int c = (r % 2 == 0) ? k : n - 1 - k;
            double ms, cpu;
            long kib;
            int st = runOnce(cmds[c], &ms, &kib, &cpu);
            if (st < 0) return 2;
            printf("%d %.4f %ld %d %.4f\n", c, ms, kib, st, cpu);
        }
    }
    return 0;
}
