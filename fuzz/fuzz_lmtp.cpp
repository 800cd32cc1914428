// The LMTP engine: an arbitrary client byte stream, cut into pieces at places the
// input chooses, against a small store on disk, then the connection lost.
//
// Properties: no crash or memory fault; the greeting comes first and every reply
// is a whole line "NNN..." ended by CR LF; every delivered message got a 250 line
// and is a file in its mailbox; once the connection is gone no temporary ".."
// file is left, and nothing appears outside the mailboxes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "scratch.h"
#include "session/lmtp/lmtp_protocol.h"

namespace {

namespace fs = std::filesystem;

struct Store {
    std::string Root;
    LmtpSettings Settings;
};

Store& TheStore() {
    static Store* store = [] {
        auto* s = new Store;
        s->Root = fuzzing::MakeScratchDirectory("lmtp", false);
        for (const char* box : {"alice", "bob"}) mkdir((s->Root + "/" + box).c_str(), 0700);
        std::strcpy(s->Settings.HostName, "fuzz.example");
        std::strcpy(s->Settings.StoreRoot, s->Root.c_str());
        s->Settings.MaxMessageBytes = 4096;
        return s;
    }();
    return *store;
}

void CheckReplies(const std::string& output) {
    static const std::string kGreeting = "220 fuzz.example LMTP server ready\r\n";
    if (output.compare(0, kGreeting.size(), kGreeting) != 0)
        fuzzing::Fail("no greeting first", fuzzing::Printable(output));
    std::size_t at = 0;
    while (at < output.size()) {
        std::size_t end = output.find("\r\n", at);
        if (end == std::string::npos) fuzzing::Fail("a reply without CR LF", fuzzing::Printable(output.substr(at)));
        std::string_view line(output.data() + at, end - at);
        if (line.size() < 4 || line[0] < '2' || line[0] > '5' || (line[3] != ' ' && line[3] != '-') ||
            line.find('\n') != std::string_view::npos || line.find('\r') != std::string_view::npos)
            fuzzing::Fail("a malformed reply", fuzzing::Printable(std::string(line)));
        at = end + 2;
    }
}

std::size_t CountDelivered(const std::string& output) {
    std::size_t count = 0;
    for (std::size_t at = output.find("250 2.0.0 Delivered"); at != std::string::npos;
         at = output.find("250 2.0.0 Delivered", at + 1))
        ++count;
    return count;
}

// Checks and empties the mailboxes; gives the number of messages found.
std::size_t SweepStore(const Store& store) {
    std::size_t messages = 0;
    for (const auto& entry : fs::directory_iterator(store.Root)) {
        std::string name = entry.path().filename().string();
        if (name != "alice" && name != "bob") fuzzing::Fail("something appeared beside the mailboxes", name);
        for (const auto& file : fs::directory_iterator(entry.path())) {
            if (file.path().filename().string().rfind("..", 0) == 0)
                fuzzing::Fail("a temporary file was left behind", file.path().string());
            ++messages;
            fs::remove(file.path());
        }
    }
    return messages;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Store& store = TheStore();
    if (size == 0) return 0;
    // The first byte sets the size of the pieces the rest arrives in.
    std::size_t piece = static_cast<std::size_t>(data[0] % 64) + 1;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    std::size_t left = size - 1;
    std::string output;
    {
        LmtpProtocol protocol(store.Settings);
        protocol.Greet();
        while (left > 0 && !protocol.Closed()) {
            std::size_t take = left < piece ? left : piece;
            protocol.Receive(bytes, take);
            bytes += take;
            left -= take;
            output += protocol.Output();
            protocol.ClearOutput();
        }
        protocol.ConnectionLost();
        output += protocol.Output();
    }
    CheckReplies(output);
    if (SweepStore(store) != CountDelivered(output)) fuzzing::Fail("delivered messages and 250 replies differ");
    return 0;
}
