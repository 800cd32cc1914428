// The delivery agent: arguments, the bound from settings.inf, standard input
// copied block by block into the store's one writer, and the exit status.
#include "startup/delivery_agent.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/limits.h"
#include "platform/console.h"
#include "platform/durable_file.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "store/delivery.h"

namespace {

constexpr const char kUsage[] = "usage: pop3server --deliver MAILBOX [-f SENDER]";
constexpr std::int64_t kDefaultMaxMessageBytes = 104857600;
constexpr std::size_t kInputBlock = 65536;

struct AgentArguments {
    const char* Mailbox = nullptr;
    const char* Sender = nullptr;  // nullptr: no Return-Path line
};

bool ParseArguments(int argc, char** argv, AgentArguments* arguments) {
    for (int i = 0; i < argc; ++i) {
        const char* word = argv[i];
        if (std::strcmp(word, "-f") == 0) {
            if (i + 1 >= argc || arguments->Sender != nullptr) return false;
            arguments->Sender = argv[++i];
        } else if (std::strncmp(word, "-f", 2) == 0) {
            if (arguments->Sender != nullptr) return false;
            arguments->Sender = word + 2;
        } else if (word[0] == '-' || arguments->Mailbox != nullptr) {
            return false;
        } else {
            arguments->Mailbox = word;
        }
    }
    return arguments->Mailbox != nullptr;
}

// ---------------------------------------------------------------------------
// STAND-IN for the shared settings.inf reader: reads just max_message_bytes
// ("max_message_bytes = N" on a line of its own; blank lines and "#" comments
// skipped, every other name ignored). Replace ReadMaxMessageBytes with the
// shared reader's value once it has landed.
// ---------------------------------------------------------------------------
const char* SkipBlanks(const char* at, const char* end) {
    while (at < end && (*at == ' ' || *at == '\t')) ++at;
    return at;
}

// One "name = value" line: false when it is max_message_bytes with a bad value.
bool TakeMaxMessageBytesLine(const char* line, const char* end, std::int64_t* value) {
    static constexpr char kName[] = "max_message_bytes";
    line = SkipBlanks(line, end);
    while (end > line && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r')) --end;
    std::size_t name_length = sizeof kName - 1;
    if (static_cast<std::size_t>(end - line) < name_length || std::memcmp(line, kName, name_length) != 0)
        return true;
    const char* at = SkipBlanks(line + name_length, end);
    if (at == end || *at != '=') return true;  // another name that begins the same way
    at = SkipBlanks(at + 1, end);
    if (at == end) return false;
    std::int64_t number = 0;
    for (; at < end; ++at) {
        if (*at < '0' || *at > '9' || number > (INT64_MAX - 9) / 10) return false;
        number = number * 10 + (*at - '0');
    }
    if (number <= 0) return false;
    *value = number;
    return true;
}

bool ReadMaxMessageBytes(std::int64_t* value) {
    *value = kDefaultMaxMessageBytes;
    constexpr std::size_t kSettingsSize = 65536;
    auto text = std::make_unique<char[]>(kSettingsSize);
    long length = platform::ReadSmallTextFile("settings.inf", text.get(), kSettingsSize, false);
    if (length < 0) return true;  // no settings.inf: the default
    const char* end = text.get() + length;
    for (const char* line = text.get(); line < end;) {
        const char* feed = static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
        const char* line_end = feed != nullptr ? feed : end;
        if (!TakeMaxMessageBytesLine(line, line_end, value)) return false;
        line = line_end + 1;
    }
    return true;
}
// --------------------------------------------------------------- end stand-in

void SayWhy(const char* what, const char* mailbox) {
    char line[limits::kPathSize + 96];
    std::snprintf(line, sizeof line, "pop3server --deliver: %s%s", what, mailbox);
    platform::WriteErrLine(line);
}

int ExitFor(DeliveryResult result, const char* mailbox) {
    switch (result) {
        case DeliveryResult::Delivered: return kDeliveredExit;
        case DeliveryResult::NoSuchMailbox: SayWhy("no such mailbox: ", mailbox); return kNoUserExit;
        case DeliveryResult::TooLarge: SayWhy("message larger than max_message_bytes for ", mailbox); return kDataErrorExit;
        case DeliveryResult::BadSender: platform::WriteErrLine(kUsage); return kUsageExit;
        case DeliveryResult::StoreFailed: break;
    }
    SayWhy("cannot store the message now, try again later: ", mailbox);
    return kTempFailExit;
}

// Copies standard input into the delivery; false when reading fails or the
// delivery stops taking bytes.
bool CopyStandardInput(MessageDelivery* delivery, bool* read_failed) {
    auto block = std::make_unique<char[]>(kInputBlock);
    for (;;) {
        long got = platform::ReadStandardInput(block.get(), kInputBlock);
        if (got == 0) return true;
        if (got < 0) {
            *read_failed = true;
            return false;
        }
        if (!delivery->Append(block.get(), static_cast<std::size_t>(got))) return false;
    }
}

}  // namespace

int RunDeliveryAgent(int argc, char** argv) {
    AgentArguments arguments;
    if (!ParseArguments(argc, argv, &arguments)) {
        platform::WriteErrLine(kUsage);
        return kUsageExit;
    }
    platform::KeepRunningPastFileSizeLimit();
    std::int64_t max_message_bytes = 0;
    if (!ReadMaxMessageBytes(&max_message_bytes)) {
        platform::WriteErrLine("pop3server --deliver: settings.inf: max_message_bytes is not a positive number");
        return kTempFailExit;
    }
    char store_root[limits::kPathSize];
    if (!platform::CurrentDirectory(store_root, sizeof store_root))
        return ExitFor(DeliveryResult::StoreFailed, arguments.Mailbox);
    MessageDelivery delivery;
    std::size_t sender_length = arguments.Sender != nullptr ? std::strlen(arguments.Sender) : 0;
    DeliveryResult begun = delivery.Begin(store_root, arguments.Mailbox, std::strlen(arguments.Mailbox),
                                          arguments.Sender, sender_length, max_message_bytes);
    if (begun != DeliveryResult::Delivered) return ExitFor(begun, arguments.Mailbox);
    bool read_failed = false;
    if (!CopyStandardInput(&delivery, &read_failed)) {
        if (read_failed) delivery.Abandon();
        return ExitFor(delivery.Result(), arguments.Mailbox);
    }
    return ExitFor(delivery.Finish(), arguments.Mailbox);
}
