// pop3bench: a load generator for a POP3 server on this machine.
//
//   pop3bench sessions --port N --users K --password P [--threads T] [--seconds S] [--user-prefix u]
//   pop3bench retr     --port N --user NAME --password P [--msg N] [--repeat R] [--expect FILE]
//   pop3bench pipeline --port N --user NAME --password P [--cmd NOOP] [--n 1000] [--repeat R]
//   pop3bench idle     --port N --conns C --password P --server-pid PID [--user-prefix u]
//
// Common options: --host A.B.C.D (default 127.0.0.1), --timeout S (seconds a
// reply may take, default 10), --tls pop3s|stls (TLS from the first byte, or
// STLS after the greeting; not for pipeline) with --cafile FILE (verify the
// server's chain against it; without it nothing is verified) and --servername
// NAME (sent as SNI and, with --cafile, checked against the certificate).
// Every TLS session makes a full handshake: no session is resumed. Every run prints one line of key=value pairs and
// exits with 0 when nothing went wrong, 1 when anything did (a refused or lost
// connection, a reply that is not +OK, a retrieved text that differs from the
// expected file), 2 on a wrong command line. The first few errors are described
// on standard error.
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double SecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

double MsBetween(Clock::time_point from, Clock::time_point to) { return SecondsBetween(from, to) * 1000.0; }

// Nearest-rank percentile; 0 for no values.
double Percentile(std::vector<double> values, double percent) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    auto rank = static_cast<std::size_t>(std::ceil(percent / 100.0 * static_cast<double>(values.size())));
    rank = std::clamp<std::size_t>(rank, 1, values.size());
    return values[rank - 1];
}

// Bytes shown in an error message: control characters escaped, at most 80 of them.
std::string Printable(std::string_view bytes) {
    std::string shown;
    for (std::size_t i = 0; i < bytes.size() && i < 80; ++i) {
        auto c = static_cast<unsigned char>(bytes[i]);
        if (c == '\r') shown += "\\r";
        else if (c == '\n') shown += "\\n";
        else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            shown += hex;
        } else {
            shown += static_cast<char>(c);
        }
    }
    if (bytes.size() > 80) shown += "...";
    return shown;
}

// Counts every error of the run; describes the first few on standard error.
class ErrorLog {
public:
    void Add(const std::string& text) {
        std::lock_guard<std::mutex> hold(lock_);
        ++count_;
        if (count_ <= kShown) std::fprintf(stderr, "pop3bench: %s\n", text.c_str());
        if (count_ == kShown + 1) std::fprintf(stderr, "pop3bench: (further errors are only counted)\n");
    }
    std::uint64_t Count() {
        std::lock_guard<std::mutex> hold(lock_);
        return count_;
    }

private:
    static constexpr std::uint64_t kShown = 10;
    std::mutex lock_;
    std::uint64_t count_ = 0;
};

ErrorLog g_errors;

// TLS for every connection of the run, when --tls is given.
enum class TlsMode { None, Pop3s, Stls };
struct TlsClient {
    TlsMode mode = TlsMode::None;
    SSL_CTX* context = nullptr;
    std::string server_name;
};
TlsClient g_tls;

const char* TlsName() { return g_tls.mode == TlsMode::Pop3s ? "pop3s" : g_tls.mode == TlsMode::Stls ? "stls" : "none"; }

std::string TlsErrorText() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "no further reason";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// One client connection with its own receive buffer. Replies are read out of the
// buffer; a line handed out stays valid until the next read.
class Connection {
public:
    explicit Connection(std::size_t capacity) : buffer_(new char[capacity]), capacity_(capacity) {}
    ~Connection() { Close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool Open(const sockaddr_in& address, int timeout_seconds) {
        Close();
        head_ = tail_ = 0;
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return Fail("socket: " + std::string(std::strerror(errno)));
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval limit{};
        limit.tv_sec = timeout_seconds;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        int result;
        do {
            result = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        } while (result != 0 && errno == EINTR);
        if (result != 0) return Fail("connect: " + std::string(std::strerror(errno)));
        return true;
    }

    void Close() {
        if (ssl_ != nullptr) SSL_free(ssl_);
        ssl_ = nullptr;
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // The client's handshake on the open connection (the socket's timeouts hold).
    bool StartTls() {
        if (head_ != tail_) return Fail("bytes after the reply before the TLS handshake");
        ERR_clear_error();
        ssl_ = SSL_new(g_tls.context);
        if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) return Fail("TLS set-up: " + TlsErrorText());
        if (!g_tls.server_name.empty()) {
            SSL_set_tlsext_host_name(ssl_, g_tls.server_name.c_str());
            SSL_set1_host(ssl_, g_tls.server_name.c_str());
        }
        if (SSL_connect(ssl_) != 1) {
            long verified = SSL_get_verify_result(ssl_);
            if (verified != X509_V_OK)
                return Fail(std::string("TLS handshake: ") + X509_verify_cert_error_string(verified));
            return Fail("TLS handshake: " + TlsErrorText());
        }
        return true;
    }

    bool Send(std::string_view data) {
        if (ssl_ != nullptr) {
            std::size_t written = 0;
            ERR_clear_error();
            if (SSL_write_ex(ssl_, data.data(), data.size(), &written) != 1) return Fail("TLS send: " + TlsErrorText());
            return true;
        }
        std::size_t sent = 0;
        while (sent < data.size()) {
            ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return Fail("send: " + std::string(std::strerror(errno)));
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Sends what the socket takes without waiting: the bytes sent, 0 when it
    // takes nothing now, -1 on an error.
    long SendSome(std::string_view data) {
        for (;;) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) return static_cast<long>(n);
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            Fail("send: " + std::string(std::strerror(errno)));
            return -1;
        }
    }

    // One reply line without its CR LF.
    bool ReadLine(std::string_view* line) {
        for (;;) {
            char* start = buffer_.get() + head_;
            if (auto* feed = static_cast<char*>(std::memchr(start, '\n', tail_ - head_))) {
                auto length = static_cast<std::size_t>(feed - start);
                if (length == 0 || start[length - 1] != '\r')
                    return Fail("reply line not ended by CR LF: " + Printable({start, length + 1}));
                *line = std::string_view(start, length - 1);
                head_ += length + 1;
                line_end_ = head_;
                return true;
            }
            if (!Fill()) return false;
        }
    }

    // Reads a line and wants it to start with +OK; what names the command in
    // the error message.
    bool ExpectOk(std::string_view what) {
        std::string_view line;
        if (!ReadLine(&line)) return Fail(std::string(what) + ": " + error_);
        if (line.substr(0, 3) != "+OK") return Fail(std::string(what) + " answered: " + Printable(line));
        return true;
    }

    bool Command(std::string_view line, std::string_view what) { return Send(line) && ExpectOk(what); }

    // The text of a multi-line reply whose status line ReadLine has just taken,
    // up to and including the terminating ".\r\n". Appended to keep unless that
    // is null. The terminator is the first CR LF "." CR LF counted from the
    // status line's CR LF (so that an empty text, ".\r\n" right after the status
    // line, is found too); each search covers the new bytes and the 4 before them.
    bool ReadText(std::string* keep) {
        if (line_end_ != head_ || head_ < 2) return Fail("multi-line reply read out of order");
        head_ -= 2;            // the status line's CR LF begins the search
        std::size_t skip = 2;  // ... but is no part of the text
        static constexpr char kEnd[] = "\r\n.\r\n";
        for (;;) {
            char* base = buffer_.get();
            if (void* hit = ::memmem(base + head_, tail_ - head_, kEnd, 5)) {
                auto end = static_cast<std::size_t>(static_cast<char*>(hit) - base) + 5;
                if (keep != nullptr) keep->append(base + head_ + skip, end - head_ - skip);
                head_ = end;
                return true;
            }
            if (tail_ - head_ > 4 + skip) {
                if (keep != nullptr) keep->append(base + head_ + skip, tail_ - 4 - head_ - skip);
                head_ = tail_ - 4;
                skip = 0;
            }
            if (!Fill()) return false;
        }
    }

    // After QUIT: the server closes the connection, and nothing else comes.
    bool WaitForClose() {
        if (head_ != tail_)
            return Fail("bytes after the QUIT reply: " + Printable({buffer_.get() + head_, tail_ - head_}));
        char rest[512];
        for (;;) {
            ssize_t n = Receive(rest, sizeof rest);
            if (n == 0) return true;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return Fail("waiting for the close after QUIT: " + std::string(std::strerror(errno)));
            return Fail("bytes after the QUIT reply: " + Printable({rest, static_cast<std::size_t>(n)}));
        }
    }

    const std::string& Error() const { return error_; }
    std::uint64_t Received() const { return received_; }

private:
    bool Fail(std::string text) {
        error_ = std::move(text);
        return false;
    }

    // Receives more bytes behind the unread ones, moving those to the front when
    // the buffer's end is reached.
    bool Fill() {
        if (head_ == tail_) {
            head_ = tail_ = 0;
        } else if (tail_ == capacity_) {
            std::memmove(buffer_.get(), buffer_.get() + head_, tail_ - head_);
            tail_ -= head_;
            line_end_ = line_end_ >= head_ ? line_end_ - head_ : 0;
            head_ = 0;
        }
        if (tail_ == capacity_) return Fail("reply line longer than the receive buffer");
        for (;;) {
            ssize_t n = Receive(buffer_.get() + tail_, capacity_ - tail_);
            if (n > 0) {
                tail_ += static_cast<std::size_t>(n);
                received_ += static_cast<std::uint64_t>(n);
                return true;
            }
            if (n == 0) return Fail("the server closed the connection");
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return Fail("no reply within the timeout");
            return Fail("recv: " + std::string(std::strerror(errno)));
        }
    }

    // recv's results, from the socket or through TLS: a TLS close, with or
    // without close_notify, is 0; a failure sets errno (EIO when TLS itself failed).
    ssize_t Receive(char* into, std::size_t size) {
        if (ssl_ == nullptr) return ::recv(fd_, into, size, 0);
        ERR_clear_error();
        errno = 0;
        std::size_t got = 0;
        if (SSL_read_ex(ssl_, into, size, &got) == 1) return static_cast<ssize_t>(got);
        int code = SSL_get_error(ssl_, 0);
        if (code == SSL_ERROR_ZERO_RETURN) return 0;
        if (code == SSL_ERROR_SYSCALL && errno == 0 && ERR_peek_error() == 0) return 0;
        if (code != SSL_ERROR_SYSCALL || errno == 0) errno = EIO;
        ERR_clear_error();
        return -1;
    }

    int fd_ = -1;
    SSL* ssl_ = nullptr;
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_;
    std::size_t head_ = 0;      // first unread byte
    std::size_t tail_ = 0;      // end of the received bytes
    std::size_t line_end_ = 0;  // head_ right after the last ReadLine
    std::uint64_t received_ = 0;
    std::string error_;
};

// TLS first (POP3S), the greeting, STLS and its handshake (STLS), USER and PASS.
bool LogIn(Connection& connection, const std::string& user, const std::string& password) {
    if (g_tls.mode == TlsMode::Pop3s && !connection.StartTls()) return false;
    if (!connection.ExpectOk("greeting")) return false;
    if (g_tls.mode == TlsMode::Stls && !(connection.Command("STLS\r\n", "STLS") && connection.StartTls())) return false;
    return connection.Command("USER " + user + "\r\n", "USER " + user) &&
           connection.Command("PASS " + password + "\r\n", "PASS for " + user);
}

bool QuitAndWait(Connection& connection) { return connection.Command("QUIT\r\n", "QUIT") && connection.WaitForClose(); }

// ---- command line ---------------------------------------------------------

constexpr const char* kUsage =
    "usage: pop3bench MODE --port N [--host A.B.C.D] [--timeout S] [--tls pop3s|stls [--cafile F]\n"
    "                  [--servername NAME]] [options]\n"
    "  sessions --users K --password P [--threads 16] [--seconds 5] [--user-prefix u]\n"
    "  retr     --user NAME --password P [--msg 1] [--repeat 10] [--expect FILE]\n"
    "  pipeline --user NAME --password P [--cmd NOOP] [--n 1000] [--repeat 20]\n"
    "  idle     --conns C --password P --server-pid PID [--user-prefix u] [--settle-ms 200]\n"
    "  lmtp     --users K [--threads 16] [--seconds 5] [--size 1024] [--user-prefix u]   (the LMTP port)\n";

struct UsageError {
    std::string text;
};

class Arguments {
public:
    Arguments(int argc, char** argv, const std::set<std::string>& known) {
        for (int i = 2; i < argc; i += 2) {
            std::string key = argv[i];
            if (key.rfind("--", 0) != 0) throw UsageError{"expected an option, got " + key};
            key.erase(0, 2);
            if (known.count(key) == 0) throw UsageError{"unknown option --" + key + " for this mode"};
            if (i + 1 >= argc) throw UsageError{"--" + key + " needs a value"};
            values_[key] = argv[i + 1];
        }
    }

    std::string Text(const std::string& key, const char* fallback = nullptr) const {
        auto found = values_.find(key);
        if (found != values_.end()) return found->second;
        if (fallback == nullptr) throw UsageError{"--" + key + " is required"};
        return fallback;
    }

    bool Has(const std::string& key) const { return values_.count(key) != 0; }

    long Number(const std::string& key, long fallback, long low, long high) const {
        auto found = values_.find(key);
        if (found == values_.end()) {
            if (fallback < low) throw UsageError{"--" + key + " is required"};
            return fallback;
        }
        const std::string& text = found->second;
        char* end = nullptr;
        errno = 0;
        long value = std::strtol(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0' || errno != 0 || value < low || value > high)
            throw UsageError{"--" + key + " wants a number from " + std::to_string(low) + " to " +
                             std::to_string(high) + ", not " + text};
        return value;
    }

private:
    std::map<std::string, std::string> values_;
};

void SetUpTls(const Arguments& arguments) {
    std::string mode = arguments.Text("tls", "");
    if (mode.empty()) {
        if (arguments.Has("cafile") || arguments.Has("servername"))
            throw UsageError{"--cafile and --servername need --tls"};
        return;
    }
    if (mode == "pop3s") g_tls.mode = TlsMode::Pop3s;
    else if (mode == "stls") g_tls.mode = TlsMode::Stls;
    else throw UsageError{"--tls wants pop3s or stls, not " + mode};
    g_tls.server_name = arguments.Text("servername", "");
    g_tls.context = SSL_CTX_new(TLS_client_method());
    if (g_tls.context == nullptr) throw UsageError{"TLS cannot be set up: " + TlsErrorText()};
    SSL_CTX_set_min_proto_version(g_tls.context, TLS1_2_VERSION);
    SSL_CTX_set_options(g_tls.context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Every session pays a full handshake, as a new client does.
    SSL_CTX_set_session_cache_mode(g_tls.context, SSL_SESS_CACHE_OFF);
    if (arguments.Has("cafile")) {
        if (SSL_CTX_load_verify_locations(g_tls.context, arguments.Text("cafile").c_str(), nullptr) != 1)
            throw UsageError{"cannot load the --cafile " + arguments.Text("cafile") + ": " + TlsErrorText()};
        SSL_CTX_set_verify(g_tls.context, SSL_VERIFY_PEER, nullptr);
    }
}

struct Target {
    sockaddr_in address{};
    int timeout_seconds = 10;
};

Target TargetOf(const Arguments& arguments) {
    Target target;
    target.address.sin_family = AF_INET;
    target.address.sin_port = htons(static_cast<std::uint16_t>(arguments.Number("port", -1, 1, 65535)));
    std::string host = arguments.Text("host", "127.0.0.1");
    if (::inet_pton(AF_INET, host.c_str(), &target.address.sin_addr) != 1)
        throw UsageError{"--host wants an IPv4 address, not " + host};
    target.timeout_seconds = static_cast<int>(arguments.Number("timeout", 10, 1, 3600));
    SetUpTls(arguments);
    return target;
}

std::set<std::string> KnownOptions(std::initializer_list<const char*> own) {
    std::set<std::string> known = {"port", "host", "timeout", "tls", "cafile", "servername"};
    for (const char* key : own) known.insert(key);
    return known;
}

// ---- sessions: connect, log in, STAT, QUIT, as fast as the threads go --------

int RunSessions(int argc, char** argv) {
    Arguments arguments(argc, argv, KnownOptions({"threads", "seconds", "user-prefix", "users", "password"}));
    Target target = TargetOf(arguments);
    long threads = arguments.Number("threads", 16, 1, 4096);
    long seconds = arguments.Number("seconds", 5, 1, 3600);
    std::string prefix = arguments.Text("user-prefix", "u");
    long users = arguments.Number("users", -1, 1, 10000000);
    std::string password = arguments.Text("password");
    // The server refuses a mailbox that a session holds: each thread takes its
    // own mailboxes (t, t + T, t + 2T, ...) and goes round them.
    if (users < threads) throw UsageError{"--users must be at least --threads (each thread needs its own mailbox)"};

    struct ThreadResult {
        std::vector<double> ms;
        std::uint64_t failures = 0;
    };
    std::vector<ThreadResult> results(static_cast<std::size_t>(threads));
    std::vector<std::thread> workers;
    std::atomic<bool> go{false};
    Clock::time_point start;
    Clock::time_point deadline;

    for (long t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            ThreadResult& mine = results[static_cast<std::size_t>(t)];
            mine.ms.reserve(1 << 16);
            Connection connection(4096);
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            for (long user = t; Clock::now() < deadline; user = user + threads < users ? user + threads : t) {
                std::string name = prefix + std::to_string(user);
                Clock::time_point began = Clock::now();
                bool ok = connection.Open(target.address, target.timeout_seconds) &&
                          LogIn(connection, name, password) && connection.Command("STAT\r\n", "STAT") &&
                          connection.Command("QUIT\r\n", "QUIT");
                Clock::time_point ended = Clock::now();
                ok = ok && connection.WaitForClose();
                connection.Close();
                if (ok) {
                    mine.ms.push_back(MsBetween(began, ended));
                } else {
                    ++mine.failures;
                    g_errors.Add("session of " + name + ": " + connection.Error());
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        });
    }
    start = Clock::now();
    deadline = start + std::chrono::seconds(seconds);
    go.store(true, std::memory_order_release);
    for (auto& worker : workers) worker.join();
    double elapsed = SecondsBetween(start, Clock::now());

    std::vector<double> all;
    std::uint64_t failures = 0;
    for (auto& result : results) {
        all.insert(all.end(), result.ms.begin(), result.ms.end());
        failures += result.failures;
    }
    std::printf(
        "mode=sessions tls=%s threads=%ld seconds=%.2f sessions=%zu sessions_per_s=%.0f p50_ms=%.3f p99_ms=%.3f "
        "failures=%llu\n",
        TlsName(), threads, elapsed, all.size(), static_cast<double>(all.size()) / elapsed, Percentile(all, 50),
        Percentile(all, 99), static_cast<unsigned long long>(failures));
    return g_errors.Count() == 0 ? 0 : 1;
}

// ---- retr: one session, the same message again and again ---------------------

// The message as it travels in a RETR reply: every line ended by CR LF (a line
// ends at LF or CR LF in the file; a last line without one gets it), a "." in
// front of every line that starts with ".", and the terminating line ".".
std::string WireFormOf(const std::string& file) {
    std::string wire;
    wire.reserve(file.size() + file.size() / 32 + 8);
    std::size_t position = 0;
    while (position < file.size()) {
        std::size_t feed = file.find('\n', position);
        std::size_t end = feed == std::string::npos ? file.size() : feed;
        std::size_t next = feed == std::string::npos ? file.size() : feed + 1;
        if (feed != std::string::npos && end > position && file[end - 1] == '\r') --end;
        if (file[position] == '.') wire += '.';
        wire.append(file, position, end - position);
        wire += "\r\n";
        position = next;
    }
    wire += ".\r\n";
    return wire;
}

// Where the two differ, for the error message; the texts are known to differ.
std::string DescribeDifference(const std::string& expected, const std::string& got) {
    std::size_t at = 0;
    while (at < expected.size() && at < got.size() && expected[at] == got[at]) ++at;
    std::size_t line =
        1 + static_cast<std::size_t>(std::count(expected.begin(), expected.begin() + static_cast<long>(at), '\n'));
    std::size_t line_start = expected.rfind('\n', at == 0 ? 0 : at - 1);
    line_start = line_start == std::string::npos || at == 0 ? 0 : line_start + 1;
    std::ostringstream text;
    text << "retrieved text differs from the expected file at byte " << at << " of " << expected.size()
         << " (wire form, line " << line << "; received " << got.size() << " bytes): expected \""
         << Printable(std::string_view(expected).substr(line_start, 80)) << "\", got \""
         << Printable(std::string_view(got).substr(std::min(line_start, got.size()), 80)) << "\"";
    return text.str();
}

int RunRetr(int argc, char** argv) {
    Arguments arguments(argc, argv, KnownOptions({"user", "password", "msg", "repeat", "expect"}));
    Target target = TargetOf(arguments);
    std::string user = arguments.Text("user");
    std::string password = arguments.Text("password");
    long message = arguments.Number("msg", 1, 1, 1000000);
    long repeat = arguments.Number("repeat", 10, 1, 100000000);
    std::string expected;
    bool checking = arguments.Has("expect");
    if (checking) {
        std::ifstream file(arguments.Text("expect"), std::ios::binary);
        if (!file) throw UsageError{"cannot read the --expect file " + arguments.Text("expect")};
        std::ostringstream content;
        content << file.rdbuf();
        expected = WireFormOf(content.str());
    }

    Connection connection(256 * 1024);
    std::vector<double> ms;
    std::uint64_t bytes = 0;
    double elapsed = 0;
    const char* match = checking ? "no" : "unchecked";
    bool ok = connection.Open(target.address, target.timeout_seconds) && LogIn(connection, user, password);
    if (!ok) g_errors.Add(connection.Error());
    std::string command = "RETR " + std::to_string(message) + "\r\n";
    std::string first;
    std::uint64_t first_size = 0;
    Clock::time_point start = Clock::now();
    for (long i = 0; ok && i < repeat; ++i) {
        std::uint64_t before = connection.Received();
        Clock::time_point began = Clock::now();
        std::string* keep = checking && i == 0 ? &first : nullptr;
        if (!connection.Command(command, "RETR " + std::to_string(message)) || !connection.ReadText(keep)) {
            g_errors.Add(connection.Error());
            ok = false;
            break;
        }
        ms.push_back(MsBetween(began, Clock::now()));
        // Bytes received between the command and the terminator: nothing else is in flight.
        std::uint64_t size = connection.Received() - before;
        bytes += size;
        if (i == 0) {
            first_size = size;
            if (checking && first == expected) match = "yes";
            else if (checking) g_errors.Add(DescribeDifference(expected, first));
        } else if (size != first_size) {
            g_errors.Add("retrieval " + std::to_string(i + 1) + " brought " + std::to_string(size) +
                         " bytes, the first " + std::to_string(first_size));
        }
    }
    elapsed = SecondsBetween(start, Clock::now());
    if (ok && !QuitAndWait(connection)) g_errors.Add(connection.Error());

    double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
    std::printf(
        "mode=retr tls=%s user=%s msg=%ld repeat=%ld retrieved=%zu bytes=%llu mib_per_s=%.1f p50_ms=%.3f match=%s "
        "errors=%llu\n",
        TlsName(), user.c_str(), message, repeat, ms.size(), static_cast<unsigned long long>(bytes),
        elapsed > 0 ? mib / elapsed : 0.0, Percentile(ms, 50), match,
        static_cast<unsigned long long>(g_errors.Count()));
    return g_errors.Count() == 0 ? 0 : 1;
}

// ---- pipeline: n commands in one write, then their n replies -----------------

int RunPipeline(int argc, char** argv) {
    Arguments arguments(argc, argv, KnownOptions({"user", "password", "cmd", "n", "repeat"}));
    Target target = TargetOf(arguments);
    std::string user = arguments.Text("user");
    std::string password = arguments.Text("password");
    std::string command = arguments.Text("cmd", "NOOP");
    long n = arguments.Number("n", 1000, 1, 10000000);
    long repeat = arguments.Number("repeat", 20, 1, 100000000);
    if (command.find_first_of("\r\n") != std::string::npos) throw UsageError{"--cmd is one line without CR LF"};
    // Its sends go out without waiting, which TLS records cannot.
    if (g_tls.mode != TlsMode::None) throw UsageError{"pipeline has no TLS mode"};
    // Only commands with one-line replies are counted right.
    std::string batch;
    batch.reserve(static_cast<std::size_t>(n) * (command.size() + 2));
    for (long i = 0; i < n; ++i) batch += command + "\r\n";

    Connection connection(64 * 1024);
    std::vector<double> ms;
    std::uint64_t answered = 0;
    bool ok = connection.Open(target.address, target.timeout_seconds) && LogIn(connection, user, password);
    if (!ok) g_errors.Add(connection.Error());
    Clock::time_point start = Clock::now();
    for (long r = 0; ok && r < repeat; ++r) {
        Clock::time_point began = Clock::now();
        // The whole batch goes out in one send as far as the socket takes it; when
        // it takes no more, replies are read so that the server can go on.
        std::string_view unsent = batch;
        long replies = 0;
        while (ok && !unsent.empty()) {
            long sent = connection.SendSome(unsent);
            if (sent > 0) unsent.remove_prefix(static_cast<std::size_t>(sent));
            else if (sent < 0) ok = false;
            else if ((ok = connection.ExpectOk(command))) ++replies;
        }
        while (ok && replies < n) {
            if ((ok = connection.ExpectOk(command))) ++replies;
        }
        if (!ok) {
            g_errors.Add("reply " + std::to_string(replies + 1) + " of batch " + std::to_string(r + 1) + ": " +
                         connection.Error());
            break;
        }
        answered += static_cast<std::uint64_t>(replies);
        ms.push_back(MsBetween(began, Clock::now()));
    }
    double elapsed = SecondsBetween(start, Clock::now());
    if (ok && !QuitAndWait(connection)) g_errors.Add(connection.Error());

    std::printf("mode=pipeline cmd=%s n=%ld repeat=%ld commands=%llu commands_per_s=%.0f p50_ms=%.3f errors=%llu\n",
                command.c_str(), n, repeat, static_cast<unsigned long long>(answered),
                elapsed > 0 ? static_cast<double>(answered) / elapsed : 0.0, Percentile(ms, 50),
                static_cast<unsigned long long>(g_errors.Count()));
    return g_errors.Count() == 0 ? 0 : 1;
}

// ---- lmtp: deliveries over LMTP, one connection per thread ---------------------

// Reads a reply, its continuation lines ("250-...") too, and wants its code.
bool ExpectCode(Connection& connection, std::string_view code, std::string_view what) {
    for (;;) {
        std::string_view line;
        if (!connection.ReadLine(&line)) return false;
        if (line.size() < 4 || line.substr(0, 3) != code) {
            g_errors.Add(std::string(what) + " answered: " + Printable(line));
            return false;
        }
        if (line[3] == ' ') return true;
    }
}

// A message of about size bytes in lines of 76 characters, ended by CR LF.
std::string MessageOfSize(long size) {
    std::string text = "From: bench@example.org\r\nSubject: delivery\r\n\r\n";
    std::string line(74, 'x');
    line += "\r\n";
    while (static_cast<long>(text.size() + line.size()) <= size) text += line;
    return text;
}

// Each thread delivers to its own mailboxes in turn (t, t + T, ...), one
// recipient a message, commands one at a time, as an MTA's LMTP client does.
int RunLmtp(int argc, char** argv) {
    Arguments arguments(argc, argv, KnownOptions({"threads", "seconds", "user-prefix", "users", "size"}));
    Target target = TargetOf(arguments);
    if (g_tls.mode != TlsMode::None) throw UsageError{"lmtp has no TLS mode"};
    long threads = arguments.Number("threads", 16, 1, 4096);
    long seconds = arguments.Number("seconds", 5, 1, 3600);
    std::string prefix = arguments.Text("user-prefix", "u");
    long users = arguments.Number("users", -1, 1, 10000000);
    std::string data = MessageOfSize(arguments.Number("size", 1024, 64, 64 << 20)) + ".\r\n";
    if (users < threads) throw UsageError{"--users must be at least --threads"};

    std::vector<std::vector<double>> results(static_cast<std::size_t>(threads));
    std::vector<std::thread> workers;
    std::atomic<bool> go{false};
    Clock::time_point deadline;
    for (long t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::vector<double>& mine = results[static_cast<std::size_t>(t)];
            Connection connection(4096);
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            bool ok = connection.Open(target.address, target.timeout_seconds) &&
                      ExpectCode(connection, "220", "greeting") && connection.Send("LHLO bench.example\r\n") &&
                      ExpectCode(connection, "250", "LHLO");
            for (long user = t; ok && Clock::now() < deadline; user = user + threads < users ? user + threads : t) {
                Clock::time_point began = Clock::now();
                ok = connection.Send("MAIL FROM:<bench@example.org>\r\n") && ExpectCode(connection, "250", "MAIL") &&
                     connection.Send("RCPT TO:<" + prefix + std::to_string(user) + "@bench.example>\r\n") &&
                     ExpectCode(connection, "250", "RCPT") && connection.Send("DATA\r\n") &&
                     ExpectCode(connection, "354", "DATA") && connection.Send(data) &&
                     ExpectCode(connection, "250", "the message");
                if (ok) mine.push_back(MsBetween(began, Clock::now()));
            }
            if (!ok && !connection.Error().empty()) g_errors.Add("lmtp: " + connection.Error());
            if (ok) connection.Send("QUIT\r\n");
            connection.Close();
        });
    }
    Clock::time_point start = Clock::now();
    deadline = start + std::chrono::seconds(seconds);
    go.store(true, std::memory_order_release);
    for (auto& worker : workers) worker.join();
    double elapsed = SecondsBetween(start, Clock::now());
    std::vector<double> all;
    for (auto& result : results) all.insert(all.end(), result.begin(), result.end());
    std::printf(
        "mode=lmtp threads=%ld seconds=%.2f deliveries=%zu deliveries_per_s=%.0f p50_ms=%.3f p99_ms=%.3f "
        "errors=%llu\n",
        threads, elapsed, all.size(), static_cast<double>(all.size()) / elapsed, Percentile(all, 50),
        Percentile(all, 99), static_cast<unsigned long long>(g_errors.Count()));
    return g_errors.Count() == 0 ? 0 : 1;
}

// ---- idle: many logged-in sessions held at once, and what they cost the server --

// A "Name:   123 kB" field of a /proc file, in KiB; -1 when it cannot be read.
long ProcField(const std::string& path, const std::string& name) {
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        if (line.rfind(name + ":", 0) == 0) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    }
    return -1;
}

struct Memory {
    long pss = -1;
    long rss = -1;
};

Memory MemoryOf(long pid) {
    std::string proc = "/proc/" + std::to_string(pid);
    return {ProcField(proc + "/smaps_rollup", "Pss"), ProcField(proc + "/status", "VmRSS")};
}

int RunIdle(int argc, char** argv) {
    Arguments arguments(argc, argv, KnownOptions({"conns", "user-prefix", "password", "server-pid", "settle-ms"}));
    Target target = TargetOf(arguments);
    long conns = arguments.Number("conns", -1, 1, 1000000);
    std::string prefix = arguments.Text("user-prefix", "u");
    std::string password = arguments.Text("password");
    long pid = arguments.Number("server-pid", -1, 1, 1L << 30);
    long settle_ms = arguments.Number("settle-ms", 200, 0, 60000);

    // One descriptor per connection, and a few for everything else.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    auto wanted = static_cast<rlim_t>(conns + 64);
    if (files.rlim_cur < wanted) {
        if (files.rlim_max != RLIM_INFINITY && files.rlim_max < wanted) {
            std::fprintf(stderr, "pop3bench: %ld connections need %llu descriptors, the hard limit is %llu\n", conns,
                         static_cast<unsigned long long>(wanted), static_cast<unsigned long long>(files.rlim_max));
            return 1;
        }
        files.rlim_cur = wanted;
        if (::setrlimit(RLIMIT_NOFILE, &files) != 0) {
            std::fprintf(stderr, "pop3bench: setrlimit: %s\n", std::strerror(errno));
            return 1;
        }
    }

    Memory before = MemoryOf(pid);
    if (before.pss < 0 || before.rss < 0) {
        std::fprintf(stderr, "pop3bench: cannot read the memory of process %ld from /proc\n", pid);
        return 1;
    }
    std::vector<std::unique_ptr<Connection>> held;
    held.reserve(static_cast<std::size_t>(conns));
    Clock::time_point start = Clock::now();
    for (long i = 0; i < conns; ++i) {
        auto connection = std::make_unique<Connection>(1024);
        std::string name = prefix + std::to_string(i);
        if (connection->Open(target.address, target.timeout_seconds) && LogIn(*connection, name, password))
            held.push_back(std::move(connection));
        else g_errors.Add("login of " + name + ": " + connection->Error());
    }
    double login_seconds = SecondsBetween(start, Clock::now());
    // The server's threads may still be finishing their last reply.
    std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
    Memory during = MemoryOf(pid);
    if (during.pss < 0 || during.rss < 0) g_errors.Add("cannot read the server's memory with the sessions held");
    for (auto& connection : held) {
        if (!QuitAndWait(*connection)) g_errors.Add("QUIT: " + connection->Error());
        connection->Close();
    }

    double count = held.empty() ? 1.0 : static_cast<double>(held.size());
    std::printf(
        "mode=idle tls=%s conns=%ld held=%zu login_s=%.3f pss_before_kib=%ld pss_held_kib=%ld pss_kib_per_session=%.1f "
        "rss_before_kib=%ld rss_held_kib=%ld rss_kib_per_session=%.1f errors=%llu\n",
        TlsName(), conns, held.size(), login_seconds, before.pss, during.pss,
        static_cast<double>(during.pss - before.pss) / count, before.rss, during.rss,
        static_cast<double>(during.rss - before.rss) / count, static_cast<unsigned long long>(g_errors.Count()));
    return g_errors.Count() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::string mode = argv[1];
    try {
        if (mode == "sessions") return RunSessions(argc, argv);
        if (mode == "retr") return RunRetr(argc, argv);
        if (mode == "pipeline") return RunPipeline(argc, argv);
        if (mode == "idle") return RunIdle(argc, argv);
        if (mode == "lmtp") return RunLmtp(argc, argv);
        throw UsageError{"unknown mode " + mode};
    } catch (const UsageError& error) {
        std::fprintf(stderr, "pop3bench: %s\n%s", error.text.c_str(), kUsage);
        return 2;
    }
}
