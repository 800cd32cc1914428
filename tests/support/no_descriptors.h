// While one lives, the process can open no further descriptor: its soft limit
// is lowered to the lowest free number (every lower one is in use), and put
// back when it ends. POSIX only.
#pragma once
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

class NoFreeDescriptors {
public:
    NoFreeDescriptors() {
        if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) ADD_FAILURE() << "getrlimit failed";
        int lowest_free = dup(0);
        if (lowest_free < 0) ADD_FAILURE() << "dup failed";
        close(lowest_free);
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
        if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) ADD_FAILURE() << "setrlimit failed";
    }
    ~NoFreeDescriptors() { setrlimit(RLIMIT_NOFILE, &saved_); }
    NoFreeDescriptors(const NoFreeDescriptors&) = delete;
    NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

private:
    rlimit saved_{};
};
