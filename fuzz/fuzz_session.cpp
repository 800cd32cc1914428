// Line transport and command processor together: an arbitrary client byte stream
// against a small generated mail store, through a socket pair, with the session
// running on a thread of its own as the listener would start it.
//
// Properties: no crash or memory fault; the session ends once the client has sent
// everything and closed its side (it goes on or ends cleanly, never hangs); the
// greeting comes first; every line feed sent follows a carriage return and the
// output ends with CR LF; nothing outside the store is ever read, written or
// removed, not even through links in the mailboxes; every mailbox is free again
// after the session, under each of its names; wrong passwords are answered at once
// here (no delay) and the session ends right after the last one it allows, so
// nothing follows that reply; after the reply to STLS (a certificate is set up
// when the openssl command is there) nothing but TLS records follows: a command
// sent after STLS in the clear is never answered in the clear.
//
// An input that begins with a NUL byte makes one allocation of the session's
// thread fail (std::bad_alloc), the n-th, n from its next two bytes; the rest is
// the client's stream. The session then ends alone and gives its mailbox back.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "base/settings.h"
#include "scratch.h"
#include "session/pop3_session.h"
#include "session/tls_context.h"
#include "store/mailbox_locks.h"

namespace {

// Allocations of this thread before the one that fails; < 0: none fails.
thread_local long allocations_before_failure = -1;

bool AllocationFails() { return allocations_before_failure >= 0 && allocations_before_failure-- == 0; }

}  // namespace

// Every other form of new (arrays, nothrow) comes down to this one.
void* operator new(std::size_t size) {
    if (AllocationFails()) throw std::bad_alloc();
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (AllocationFails()) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}

void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace {

constexpr const char* kOutsideMarker = "OUTSIDE-THE-STORE";
constexpr const char* kGreeting = "+OK POP3 fuzz.example is ready\r\n";
constexpr const char* kWrongPassword = "-ERR invalid password\r\n";
constexpr const char* kBeginTls = "+OK Begin TLS negotiation\r\n";
// Small, so that inputs reach the close after too many wrong passwords.
constexpr int kMaxAuthFailures = 2;

struct StoreFile {
    std::string Path;
    std::string Content;
};

struct Store {
    std::string Scratch;
    std::string Root;
    std::vector<StoreFile> Files;    // restored after every session (DELE + QUIT removes messages)
    std::vector<StoreFile> Outside;  // beside the store: must stay as they are
    ServerConfig Config;
};

void Put(std::vector<StoreFile>* files, std::string path, std::string content) {
    fuzzing::WriteFile(path, content);
    files->push_back({std::move(path), std::move(content)});
}

void MakeDirectory(const std::string& path) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) fuzzing::Fail("mkdir failed", path);
}

void MakeLink(const std::string& target, const std::string& path) {
    if (symlink(target.c_str(), path.c_str()) != 0) fuzzing::Fail("symlink failed", path);
}

void SetProcessSetting(const char* name, const char* value) {
    char why[kSettingErrorSize];
    if (!ProcessSettings().Set(name, value, SettingSource::Console, why)) fuzzing::Fail("setting refused", why);
}

// A throw-away certificate, made once per fuzzing process beside the scratch
// directory, so that STLS leads to a real handshake over the fuzzer's bytes.
struct TlsFolder {
    std::string Path;
    ~TlsFolder() {
        std::error_code ignored;
        if (!Path.empty()) std::filesystem::remove_all(Path, ignored);
    }
};

void OfferTlsIfPossible() {
    static TlsFolder made;  // removed when the process exits
    char folder[] = "/tmp/fuzz-session-tls-XXXXXX";
    if (mkdtemp(folder) == nullptr) return;
    made.Path = folder;
    std::string certificate = std::string(folder) + "/server.pem";
    std::string key = std::string(folder) + "/server.key";
    std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30"
        " -subj /CN=localhost -keyout " +
        key + " -out " + certificate + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return;
    SetProcessSetting("tls_certificate", certificate.c_str());
    SetProcessSetting("tls_private_key", key.c_str());
    SetProcessSetting("tls_handshake_timeout_seconds", "1");
    if (!LoadServerTls()) fuzzing::Fail("the fuzzer's certificate did not load");
}

Store& TheStore() {
    static Store* store = [] {
        auto* s = new Store;
        // A delay per wrong password would only slow the fuzzer down.
        SetProcessSetting("auth_failure_delay_ms", "0");
        SetProcessSetting("max_auth_failures", std::to_string(kMaxAuthFailures).c_str());
        OfferTlsIfPossible();
        std::string scratch = fuzzing::MakeScratchDirectory("session", true);
        // The transcript of every session goes nowhere: it would only grow.
        if (symlink("/dev/null", "pop3_report.txt") != 0) fuzzing::Fail("symlink failed");
        s->Scratch = scratch;
        s->Root = scratch + "/store";
        MakeDirectory(s->Root);

        // A mailbox with a stored password beside the store, reachable only by escaping it.
        MakeDirectory(scratch + "/outside");
        Put(&s->Outside, scratch + "/outside/password.inf", "secret\n");
        Put(&s->Outside, scratch + "/outside/m1", std::string(kOutsideMarker) + "\r\n");
        Put(&s->Outside, scratch + "/password.inf", "secret\n");

        std::string long_line(300, 'x');
        MakeDirectory(s->Root + "/alice");
        Put(&s->Files, s->Root + "/alice/password.inf", "secret\r\n");
        Put(&s->Files, s->Root + "/alice/1", "Subject: one\r\n\r\nHello\r\n.\r\n..dots\r\n");
        Put(&s->Files, s->Root + "/alice/2", "");
        Put(&s->Files, s->Root + "/alice/3", "no line end\nbare LF\rlone CR\n" + long_line);
        Put(&s->Files, s->Root + "/alice/4", "H: v\n\n" + long_line + "\n." + long_line + "\n\n\nend\n");
        MakeDirectory(s->Root + "/alice/subdir");
        MakeDirectory(s->Root + "/many");
        Put(&s->Files, s->Root + "/many/password.inf", "pw");
        for (int i = 0; i < 12; ++i) Put(&s->Files, s->Root + "/many/m" + std::to_string(10 + i), "line\n");
        MakeDirectory(s->Root + "/nopass");
        Put(&s->Files, s->Root + "/nopass/1", "no password file\n");
        MakeDirectory(s->Root + "/empty");
        Put(&s->Files, s->Root + "/empty/password.inf", "  \n");
        // Links and special entries, which are no messages and no passwords.
        MakeLink(scratch + "/outside/m1", s->Root + "/alice/5");
        MakeLink(scratch + "/outside", s->Root + "/alice/6");
        MakeLink("/dev/zero", s->Root + "/alice/7");
        if (mkfifo((s->Root + "/alice/8").c_str(), 0600) != 0) fuzzing::Fail("mkfifo failed");
        MakeDirectory(s->Root + "/linked");
        MakeLink(scratch + "/outside/password.inf", s->Root + "/linked/password.inf");
        MakeLink(scratch + "/outside/m1", s->Root + "/linked/1");
        // An alias of alice: one mailbox under two names.
        MakeLink("alice", s->Root + "/alias");

        std::strcpy(s->Config.DomainName, "fuzz.example");
        std::strcpy(s->Config.IpAddress, "127.0.0.1");
        s->Config.Port = 110;
        s->Config.EchoDialogue = 1;
        if (s->Root.size() >= sizeof s->Config.MainPath) fuzzing::Fail("store path too long", s->Root);
        std::strcpy(s->Config.MainPath, s->Root.c_str());
        return s;
    }();
    return *store;
}

void RestoreStore(Store& store) {
    for (const StoreFile& file : store.Files) {
        if (access(file.Path.c_str(), F_OK) != 0) fuzzing::WriteFile(file.Path, file.Content);
    }
}

void CheckOutside(const Store& store) {
    for (const StoreFile& file : store.Outside) {
        std::string now;
        if (!fuzzing::ReadFile(file.Path, &now) || now != file.Content)
            fuzzing::Fail("a file outside the store was changed or removed", file.Path);
    }
    // Nothing new beside the store either.
    DIR* scratch = opendir(store.Scratch.c_str());
    if (scratch == nullptr) fuzzing::Fail("cannot list the scratch directory");
    while (dirent* entry = readdir(scratch)) {
        std::string_view name(entry->d_name);
        if (name != "." && name != ".." && name != "store" && name != "outside" && name != "password.inf" &&
            name != "pop3_report.txt")
            fuzzing::Fail("a session created something outside the store", std::string(name));
    }
    closedir(scratch);
}

// Writes the client's bytes while reading everything the session sends, then
// half-closes and reads on until the session closes its end.
std::string Converse(int client, const std::uint8_t* data, std::size_t size) {
    std::string received;
    std::size_t written = 0;
    bool write_open = true;
    if (size == 0) {
        shutdown(client, SHUT_WR);
        write_open = false;
    }
    for (;;) {
        pollfd watch{client, static_cast<short>(POLLIN | (write_open ? POLLOUT : 0)), 0};
        if (poll(&watch, 1, -1) < 0) {
            if (errno == EINTR) continue;
            fuzzing::Fail("poll failed");
        }
        if (write_open && (watch.revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t sent = send(client, data + written, size - written, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) written += static_cast<std::size_t>(sent);
            // A session that ended (QUIT) refuses the rest: that is a clean end too.
            if (sent < 0 && errno != EAGAIN && errno != EINTR) written = size;
            if (written == size) {
                shutdown(client, SHUT_WR);
                write_open = false;
            }
        }
        if (watch.revents & (POLLIN | POLLHUP | POLLERR)) {
            char block[65536];
            ssize_t got = recv(client, block, sizeof block, MSG_DONTWAIT);
            if (got == 0) break;
            if (got < 0) {
                if (errno == EAGAIN || errno == EINTR) continue;
                break;  // reset by a session that closed with unread input: an end as well
            }
            received.append(block, static_cast<std::size_t>(got));
        }
    }
    return received;
}

// A reply line cannot hold a line feed of the client's, and no message of the
// store holds this text, so each such line is one refused password.
void CheckWrongPasswordLimit(const std::string& sent) {
    int refused = 0;
    std::size_t last_start = 0;
    for (std::size_t start = 0; start < sent.size();) {
        std::size_t end = sent.find('\n', start);
        end = end == std::string::npos ? sent.size() : end + 1;
        if (sent.compare(start, end - start, kWrongPassword) == 0) {
            ++refused;
            last_start = start;
        }
        start = end;
    }
    if (refused > kMaxAuthFailures)
        fuzzing::Fail("more wrong passwords answered than allowed", fuzzing::Printable(sent));
    if (refused == kMaxAuthFailures && last_start + std::strlen(kWrongPassword) != sent.size())
        fuzzing::Fail("the session went on after the last wrong password allowed", fuzzing::Printable(sent));
}

// What follows the STLS reply is the handshake: TLS records (an alert, 21, or a
// handshake, 22), or nothing when the client's bytes were no ClientHello.
std::string PlainPart(const std::string& sent) {
    std::size_t at = sent.find(kBeginTls);
    if (at == std::string::npos) return sent;
    std::size_t end = at + std::strlen(kBeginTls);
    if (end < sent.size() && sent[end] != 21 && sent[end] != 22)
        fuzzing::Fail("plain text after the STLS reply", fuzzing::Printable(sent.substr(end, 80)));
    return sent.substr(0, end);
}

void CheckReplies(const std::string& all_sent, bool marker_sent_by_client) {
    std::string sent = PlainPart(all_sent);
    if (sent.compare(0, std::strlen(kGreeting), kGreeting) != 0)
        fuzzing::Fail("the session did not begin with the greeting", fuzzing::Printable(sent));
    for (std::size_t at = sent.find('\n'); at != std::string::npos; at = sent.find('\n', at + 1)) {
        if (at == 0 || sent[at - 1] != '\r')
            fuzzing::Fail("a line feed without carriage return",
                          fuzzing::Printable(sent.substr(at > 60 ? at - 60 : 0, 80)));
    }
    if (sent.size() < 2 || sent.compare(sent.size() - 2, 2, "\r\n") != 0)
        fuzzing::Fail("the output does not end with a line end",
                      fuzzing::Printable(sent.substr(sent.size() > 80 ? sent.size() - 80 : 0)));
    CheckWrongPasswordLimit(sent);
    // Replies quote user names, so a client that sends the marker may see it again.
    if (!marker_sent_by_client && sent.find(kOutsideMarker) != std::string::npos)
        fuzzing::Fail("a message from outside the store was sent");
}

// With an allocation failed the session may end anywhere, a multi-line reply
// cut off inside a line too; what did go out still holds to the rest.
void CheckRepliesWithoutMemory(const std::string& all_sent, bool marker_sent_by_client) {
    std::string sent = PlainPart(all_sent);
    if (sent.empty()) return;  // out of memory before the greeting
    if (sent.compare(0, std::strlen(kGreeting), kGreeting) != 0)
        fuzzing::Fail("the session did not begin with the greeting", fuzzing::Printable(sent));
    CheckWrongPasswordLimit(sent.substr(0, sent.rfind("\r\n") + 2));
    if (!marker_sent_by_client && sent.find(kOutsideMarker) != std::string::npos)
        fuzzing::Fail("a message from outside the store was sent");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Store& store = TheStore();
    long fail_at = -1;
    if (size >= 3 && data[0] == 0) {
        fail_at = data[1] | data[2] << 8;
        data += 3;
        size -= 3;
    }
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) fuzzing::Fail("socketpair failed");
    auto* session = new Pop3Session(ends[1], store.Config);
    std::thread runner([session, fail_at] {
        allocations_before_failure = fail_at;
        SessionThread(session);
        allocations_before_failure = -1;
    });
    std::string sent = Converse(ends[0], data, size);
    runner.join();
    close(ends[0]);

    std::string_view input(reinterpret_cast<const char*>(data), size);
    if (fail_at < 0) CheckReplies(sent, input.find(kOutsideMarker) != std::string_view::npos);
    else CheckRepliesWithoutMemory(sent, input.find(kOutsideMarker) != std::string_view::npos);
    CheckOutside(store);
    for (const char* name : {"alice", "alias", "many", "nopass", "empty", "linked"}) {
        if (IsMailboxLocked(store.Config.MainPath, name, std::strlen(name)))
            fuzzing::Fail("mailbox still held after the session", name);
    }
    RestoreStore(store);
    return 0;
}
