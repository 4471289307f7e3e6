// A program for the reporter to watch: each mode provokes one situation the
// report has to survive. Built without sanitizers, which would bring their
// own signal handlers.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

struct NamedSignal {
    const char* name;
    int number;
};

constexpr NamedSignal kSignals[] = {
    {"SIGINT", SIGINT},   {"SIGQUIT", SIGQUIT}, {"SIGILL", SIGILL},   {"SIGFPE", SIGFPE},
    {"SIGSEGV", SIGSEGV}, {"SIGBUS", SIGBUS},   {"SIGUSR1", SIGUSR1}, {"SIGUSR2", SIGUSR2},
    {"SIGPWR", SIGPWR},   {"SIGTERM", SIGTERM},
};

int signalByName(const char* name) {
    for (const NamedSignal& s : kSignals) {
        if (strcmp(s.name, name) == 0) {
            return s.number;
        }
    }
    fprintf(stderr, "unknown signal %s\n", name);
    exit(2);
}

long threadId() {
    return static_cast<long>(syscall(SYS_gettid));
}

void say(const char* text) {
    fputs(text, stdout);
    fflush(stdout);
}

// Exported (the program is linked with -rdynamic) so the report names them.
extern "C" __attribute__((noinline)) void victimNullWrite() {
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
}

volatile bool gStopRecursing = false;

extern "C" __attribute__((noinline)) int victimRecurse(int depth) {
    if (gStopRecursing) {
        return 0;
    }
    volatile char frame[256];
    frame[0] = static_cast<char>(depth);
    return victimRecurse(depth + 1) + frame[0];
}

// Raises the named signal `count` times in the calling thread.
int raiseSignal(const char* name, int count) {
    const int number = signalByName(name);
    for (int i = 0; i < count; ++i) {
        raise(number);
    }
    say("continued\n");
    return 0;
}

int raiseInSecondThread(const char* name) {
    const int number = signalByName(name);
    std::thread worker([number] {
        printf("tid=%ld\n", threadId());
        fflush(stdout);
        raise(number);
    });
    worker.join();
    say("continued\n");
    return 0;
}

// Keeps every thread inside malloc(), free() and the C library's time-zone
// lock as much as possible, until killed. Announces the thread ids so that
// each thread can be signalled in turn.
[[noreturn]] void churn() {
    std::atomic<long> ids[3] = {0, 0, 0};
    std::vector<std::thread> workers;
    for (int i = 0; i < 2; ++i) {
        workers.emplace_back([i, &ids] {
            ids[i] = threadId();
            std::vector<std::string> held(64);
            for (unsigned n = 0;; ++n) {
                held[n % held.size()].assign(16 + (n * 37 + i) % 3000, 'x');
            }
        });
    }
    workers.emplace_back([&ids] {
        ids[2] = threadId();
        char text[64];
        for (time_t t = 0;; t += 3600) {
            struct tm local;
            localtime_r(&t, &local);
            strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
        }
    });
    for (std::atomic<long>& id : ids) {
        while (id.load() == 0) {
            std::this_thread::yield();
        }
    }
    printf("ready %ld %ld %ld %ld\n", threadId(), ids[0].load(), ids[1].load(), ids[2].load());
    fflush(stdout);
    // Mostly beyond the per-thread cache, so that the arena lock is taken.
    for (unsigned n = 0;; ++n) {
        char* volatile block = static_cast<char*>(malloc(1 + n * 7919 % 65536));
        block[0] = 1;
        free(block);
    }
}

void blockForever() {
    for (;;) {
        pause();
    }
}

int hangAtExit() {
    atexit(blockForever);
    raise(SIGINT);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "null-write") {
        victimNullWrite();
        return 3;  // only where page 0 is mapped, as under some emulators
    } else if (mode == "overflow") {
        return victimRecurse(0);
    } else if (mode == "raise" && argc > 2) {
        return raiseSignal(argv[2], argc > 3 ? atoi(argv[3]) : 1);
    } else if (mode == "thread" && argc > 2) {
        return raiseInSecondThread(argv[2]);
    } else if (mode == "churn") {
        churn();
    } else if (mode == "hang-at-exit") {
        return hangAtExit();
    }
    fprintf(stderr, "usage: %s null-write|overflow|raise SIG [n]|thread SIG|churn|hang-at-exit\n",
            argv[0]);
    return 2;
}
