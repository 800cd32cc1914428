// Operator console on arbitrary standard input. The input is put into a pipe that
// becomes standard input; the console reads it through platform::ReadIn as it
// does in the program. The end of the process is an exception in this build.
//
// Properties: no crash or memory fault; the console always comes to an end
// (start, exit or the end of its input) and an ending process ends with status 0;
// mailbox commands change nothing outside the store.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "console/console.h"
#include "scratch.h"
#include "base/server_config.h"

namespace {

struct Place {
    std::string Scratch;
    std::string Root;
};

void MakeBaseline(const Place& place) {
    std::filesystem::create_directories(place.Root + "/alice");
    fuzzing::WriteFile(place.Root + "/alice/password.inf", "secret\r\n");
    fuzzing::WriteFile(place.Root + "/alice/1", "Hello\r\n");
    std::filesystem::create_directories(place.Root + "/bob");
}

const Place& ThePlace() {
    static const Place* place = [] {
        auto* p = new Place;
        p->Scratch = fuzzing::MakeScratchDirectory("console", true);
        p->Root = p->Scratch + "/store";
        fuzzing::WriteFile(p->Scratch + "/marker", "outside");
        MakeBaseline(*p);
        return p;
    }();
    return *place;
}

// The scratch directory holds the store, the marker and nothing else.
void CheckOutside(const Place& place) {
    std::string marker;
    if (!fuzzing::ReadFile(place.Scratch + "/marker", &marker) || marker != "outside")
        fuzzing::Fail("the file beside the store was changed");
    for (const auto& entry : std::filesystem::directory_iterator(place.Scratch)) {
        std::string name = entry.path().filename().string();
        if (name != "store" && name != "marker" && name != "pop3_report.txt")
            fuzzing::Fail("a console command created something outside the store", name);
    }
}

void StdinFrom(const std::uint8_t* data, std::size_t size) {
    int ends[2];
    if (pipe(ends) != 0) fuzzing::Fail("pipe failed");
    std::size_t written = 0;
    while (written < size) {
        ssize_t got = write(ends[1], data + written, size - written);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) fuzzing::Fail("write to the pipe failed");
        written += static_cast<std::size_t>(got);
    }
    close(ends[1]);
    dup2(ends[0], STDIN_FILENO);
    close(ends[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Place& place = ThePlace();
    if (size > 60000) return -1;  // all of it must fit into the pipe before the console reads
    StdinFrom(data, size);

    ServerConfig config;
    std::strcpy(config.DomainName, "fuzz.example");
    std::strcpy(config.IpAddress, "127.0.0.1");
    config.Port = 110;
    std::strcpy(config.MainPath, place.Root.c_str());
    try {
        RunConsole(config);  // returns after "start"
    } catch (const fuzzing::ProcessEnded& ended) {
        if (ended.Status != 0)
            fuzzing::Fail("the console ended the process with a failure status", std::to_string(ended.Status));
    }
    if (std::memchr(config.DomainName, '\0', sizeof config.DomainName) == nullptr ||
        std::memchr(config.IpAddress, '\0', sizeof config.IpAddress) == nullptr)
        fuzzing::Fail("a setting is not terminated within its array");

    CheckOutside(place);
    std::filesystem::remove_all(place.Root);
    MakeBaseline(place);
    return 0;
}
