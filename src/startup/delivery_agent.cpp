// The delivery agent: arguments, the bound from settings.inf, standard input
// copied block by block into the store's one writer, and the exit status.
#include "startup/delivery_agent.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/limits.h"
#include "base/settings.h"
#include "platform/console.h"
#include "platform/durable_file.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "startup/settings_loader.h"
#include "store/delivery.h"

namespace {

constexpr const char kUsage[] = "usage: pop3server --deliver MAILBOX [-f SENDER]";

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

void ReportSettingsLine(const char* text) {
    char line[kSettingErrorSize + 96];
    std::snprintf(line, sizeof line, "pop3server --deliver: %s", text);
    platform::WriteErrLine(line);
}

// settings.inf as the server reads it. A refused line fails the delivery for
// now: the server would not start with that file either, and the MTA keeps the
// message until the operator has mended it, rather than have it stored under
// a bound that may not be the one meant.
bool ReadMaxMessageBytes(std::int64_t* value) {
    Settings& settings = ProcessSettings();
    if (!ReadSettingsFileInto(settings, ReportSettingsLine)) return false;
    *value = settings.Number(SettingId::MaxMessageBytes);
    return true;
}

void SayWhy(const char* what, const char* mailbox) {
    char line[limits::kPathSize + 96];
    std::snprintf(line, sizeof line, "pop3server --deliver: %s%s", what, mailbox);
    platform::WriteErrLine(line);
}

int ExitFor(DeliveryResult result, const char* mailbox) {
    switch (result) {
        case DeliveryResult::Delivered: return kDeliveredExit;
        case DeliveryResult::NoSuchMailbox: SayWhy("no such mailbox: ", mailbox); return kNoUserExit;
        case DeliveryResult::TooLarge:
            SayWhy("message larger than max_message_bytes for ", mailbox);
            return kDataErrorExit;
        case DeliveryResult::BadSender: platform::WriteErrLine(kUsage); return kUsageExit;
        case DeliveryResult::StoreFailed: break;
    }
    SayWhy("cannot store the message now, try again later: ", mailbox);
    return kTempFailExit;
}

// Copies standard input into the delivery; false when reading fails or the
// delivery stops taking bytes.
bool CopyStandardInput(MessageDelivery* delivery, bool* read_failed) {
    auto block = std::make_unique<char[]>(limits::kDeliveryInputBlock);
    for (;;) {
        long got = platform::ReadStandardInput(block.get(), limits::kDeliveryInputBlock);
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
        platform::WriteErrLine("pop3server --deliver: cannot deliver while settings.inf has refused lines");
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
