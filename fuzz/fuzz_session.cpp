// The POP3 engine: an arbitrary client byte stream, cut into lines as the
// session cuts them, against a small generated mail store. No socket, no thread:
// the engine alone, as the session drives it.
//
// Properties: no crash or memory fault; the greeting comes first; every line
// feed sent follows a carriage return and the output ends with CR LF; nothing
// outside the store is ever read, written or removed, not even through links in
// the mailboxes; every mailbox is free again after the session, under each of
// its names; wrong passwords are answered at once here (no delay) and the engine
// closes right after the last one it allows, so nothing follows that reply. After
// STLS is answered (a certificate is set up when the openssl command is there)
// the rest of the bytes count as received over TLS, and the bytes received before
// the handshake are dropped, as the session drops them.
//
// An input that begins with a NUL byte makes one allocation of the engine fail
// (std::bad_alloc), the n-th, n from its next two bytes; the rest is the
// client's stream. The session then ends, and the engine gives its mailbox back.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "base/settings.h"
#include "scratch.h"
#include "session/pop3/line_splitter.h"
#include "session/pop3/pop3_protocol.h"
#include "session/tls_context.h"
#include "store/mailbox_locks.h"

namespace {

// Allocations of the engine before the one that fails; < 0: none fails. Only
// the engine's calls count, not the harness's own work between them.
long allocations_before_failure = -1;
bool counting_allocations = false;

bool AllocationFails() {
    return counting_allocations && allocations_before_failure >= 0 && allocations_before_failure-- == 0;
}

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

// Counts the allocations of one call into the engine.
template <typename Call>
auto Counted(Call call) {
    struct Counting {
        Counting() { counting_allocations = true; }
        ~Counting() { counting_allocations = false; }
    } counting;
    return call();
}

// Feeds the client's bytes to the engine as the session would, one block of
// received bytes after another, and returns everything the engine answered. A
// std::bad_alloc ends the dialogue where it came, as it ends the session.
std::string Converse(Pop3Protocol& protocol, const std::uint8_t* data, std::size_t size) {
    std::string sent;
    LineSplitter received;
    Pop3Link link;
    link.Loopback = true;
    std::size_t fed = 0;
    try {
        Counted([&] { protocol.Greet(); });
        Pop3Next next = Pop3Next::Receive;
        for (;;) {
            sent.append(protocol.Reply(), protocol.ReplyLength());
            if (protocol.TakeReplyDelayMs() != 0) fuzzing::Fail("a delay although none is set");
            if (next == Pop3Next::Close || next == Pop3Next::Quit) return sent;
            if (next == Pop3Next::StartTls) {
                received.Clear();
                link.Tls = true;
            }
            if (next == Pop3Next::Continue) {
                next = Counted([&] { return protocol.Continue(); });
                continue;
            }
            std::size_t length;
            while ((length = received.CompleteLineLength()) == 0) {
                if (fed == size) return sent;  // the client closed; a partial line is dropped
                std::size_t room;
                char* space = received.Space(&room);
                std::size_t block = size - fed < room ? size - fed : room;
                std::memcpy(space, data + fed, block);
                received.Added(block);
                fed += block;
            }
            const char* line = received.TakeLine(length);
            next = Counted([&] { return protocol.Answer(line, length, link); });
        }
    } catch (const std::bad_alloc&) {
        return sent;
    }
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

void CheckReplies(const std::string& sent, bool marker_sent_by_client) {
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
void CheckRepliesWithoutMemory(const std::string& sent, bool marker_sent_by_client) {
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
    std::string sent;
    {
        allocations_before_failure = fail_at;
        Pop3Protocol protocol(store.Config);
        sent = Converse(protocol, data, size);
        allocations_before_failure = -1;
    }  // the session's end: the engine gives its mailbox back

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
