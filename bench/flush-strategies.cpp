// flush-strategies: deliveries/s of several ways to make a written message and
// its name durable, on the disk under STORE, with THREADS writers each taking
// the next of 2,000 mailboxes (as the shared harness's LMTP cases do).
//
//   flush-strategies STORE STRATEGY SIZE [THREADS=16] [SECONDS=4]
//
// STRATEGY (the first two are durable on every POSIX file system; the others are
// probes of what grouping could gain, each with the catch it has):
//   per-message   write, fdatasync, rename, fsync the directory (the server's way)
//   syncfs-group  write, one syncfs() for every writer waiting, rename, again
//   range-group   write, sync_file_range, one fdatasync for every writer
//                 waiting, rename, one directory fsync for every writer waiting
//                 (durable only where one journal commit carries every file's
//                 metadata, as on ext4)
//   tmpfile-link  O_TMPFILE, write, sync_file_range, linkat, fsync the file
//                 (one journal commit a message; the name may reach the disk
//                 before the data except on a journal in ordered mode)
//   data-journal  the message also appended to one preallocated journal file,
//                 one fdatasync of it for every writer waiting, the message file
//                 renamed but never flushed (its directory entry is not on the
//                 disk at the reply), syncfs() in the background every 100 ms
//
// Linux only; build: g++ -O2 -std=c++20 -pthread bench/flush-strategies.cpp
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kMailboxes = 2000;
constexpr off_t kJournalBytes = off_t{256} << 20;

// One flush for every writer that arrived before it began, run by the first of them.
class FlushRound {
public:
    // Returns once a flush that began after the call has ended.
    void Await(const std::function<void()>& flush) {
        std::unique_lock<std::mutex> hold(mutex_);
        std::uint64_t before = started_;
        while (ended_ <= before) {
            if (flushing_) {
                changed_.wait(hold);
                continue;
            }
            flushing_ = true;
            ++started_;
            hold.unlock();
            flush();
            hold.lock();
            ++ended_;
            flushing_ = false;
            changed_.notify_all();
        }
    }
    std::uint64_t Flushes() {
        std::lock_guard<std::mutex> hold(mutex_);
        return ended_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool flushing_ = false;
    std::uint64_t started_ = 0, ended_ = 0;
};

void Check(bool ok, const char* what) {
    if (ok) return;
    std::perror(what);
    std::exit(1);
}

void FsyncDirectory(const std::string& path) {
    int directory = open(path.c_str(), O_RDONLY | O_DIRECTORY);
    Check(directory >= 0 && fsync(directory) == 0, "directory fsync");
    close(directory);
}

void WriteAll(int file, const std::string& data) {
    Check(write(file, data.data(), data.size()) == static_cast<ssize_t>(data.size()), "write");
}

void WaitForWriteBack(int file) {
    int how = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    Check(sync_file_range(file, 0, 0, how) == 0, "sync_file_range");
}

struct Store {
    std::string Root;
    std::string Message;
    std::string Strategy;
    int RootDirectory = -1;
    int Journal = -1;
    std::atomic<off_t> JournalEnd{0};
    FlushRound DataRound, NameRound;
};

void PrepareJournal(Store& store) {
    store.Journal = open((store.Root + "/journal").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    Check(store.Journal >= 0, "journal");
    // Written once in full, so that later writes overwrite blocks in place and
    // its fdatasync carries no metadata.
    std::string zeros(1 << 20, '\0');
    for (off_t at = 0; at < kJournalBytes; at += static_cast<off_t>(zeros.size())) WriteAll(store.Journal, zeros);
    Check(fsync(store.Journal) == 0, "journal fsync");
}

void DeliverOne(Store& store, const std::string& directory, const std::string& name) {
    std::string temporary = directory + "/.." + name, final_path = directory + "/" + name;
    const std::string& how = store.Strategy;
    if (how == "tmpfile-link") {
        int file = open(directory.c_str(), O_WRONLY | O_TMPFILE, 0600);
        Check(file >= 0, "O_TMPFILE");
        WriteAll(file, store.Message);
        WaitForWriteBack(file);
        char self[64];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", file);
        Check(linkat(AT_FDCWD, self, AT_FDCWD, final_path.c_str(), AT_SYMLINK_FOLLOW) == 0, "linkat");
        Check(fsync(file) == 0, "fsync");
        close(file);
        return;
    }
    int file = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    Check(file >= 0, "create");
    WriteAll(file, store.Message);
    if (how == "per-message") {
        Check(fdatasync(file) == 0, "fdatasync");
        close(file);
        Check(rename(temporary.c_str(), final_path.c_str()) == 0, "rename");
        FsyncDirectory(directory);
    } else if (how == "syncfs-group") {
        close(file);
        store.DataRound.Await([&] { Check(syncfs(store.RootDirectory) == 0, "syncfs"); });
        Check(rename(temporary.c_str(), final_path.c_str()) == 0, "rename");
        store.NameRound.Await([&] { Check(syncfs(store.RootDirectory) == 0, "syncfs"); });
    } else if (how == "range-group") {
        WaitForWriteBack(file);
        store.DataRound.Await([&] { Check(fdatasync(file) == 0, "fdatasync"); });
        close(file);
        Check(rename(temporary.c_str(), final_path.c_str()) == 0, "rename");
        store.NameRound.Await([&] { FsyncDirectory(directory); });
    } else if (how == "data-journal") {
        close(file);
        Check(rename(temporary.c_str(), final_path.c_str()) == 0, "rename");
        off_t at = store.JournalEnd.fetch_add(static_cast<off_t>(store.Message.size())) % kJournalBytes;
        ssize_t size = static_cast<ssize_t>(store.Message.size());
        Check(pwrite(store.Journal, store.Message.data(), store.Message.size(), at) == size, "pwrite");
        store.DataRound.Await([&] { Check(fdatasync(store.Journal) == 0, "journal fdatasync"); });
    } else {
        std::fprintf(stderr, "unknown strategy %s\n", how.c_str());
        std::exit(2);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: flush-strategies STORE STRATEGY SIZE [THREADS] [SECONDS]\n");
        return 2;
    }
    Store store;
    store.Root = argv[1];
    store.Strategy = argv[2];
    store.Message.assign(static_cast<std::size_t>(std::atol(argv[3])), 'm');
    int threads = argc > 4 ? std::atoi(argv[4]) : 16;
    double seconds = argc > 5 ? std::atof(argv[5]) : 4;
    for (int i = 0; i < kMailboxes; ++i) mkdir((store.Root + "/u" + std::to_string(i)).c_str(), 0700);
    store.RootDirectory = open(store.Root.c_str(), O_RDONLY | O_DIRECTORY);
    Check(store.RootDirectory >= 0, "store");
    if (store.Strategy == "data-journal") PrepareJournal(store);

    std::atomic<bool> stop{false};
    std::atomic<long> delivered{0};
    std::atomic<int> next_mailbox{0};
    std::vector<std::thread> writers;
    auto begin = std::chrono::steady_clock::now();
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([&, t] {
            for (long n = 0; !stop; ++n, ++delivered) {
                std::string directory = store.Root + "/u" + std::to_string(next_mailbox++ % kMailboxes);
                DeliverOne(store, directory, "m" + std::to_string(t) + "_" + std::to_string(n));
            }
        });
    std::thread background([&] {
        while (store.Strategy == "data-journal" && !stop) {
            syncfs(store.RootDirectory);
            usleep(100000);
        }
    });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (std::thread& writer : writers) writer.join();
    background.join();
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::printf("%s %zu bytes, %d threads: %.0f deliveries/s, %llu + %llu grouped flushes\n", store.Strategy.c_str(),
                store.Message.size(), threads, static_cast<double>(delivered) / elapsed,
                static_cast<unsigned long long>(store.DataRound.Flushes()),
                static_cast<unsigned long long>(store.NameRound.Flushes()));
    return 0;
}
