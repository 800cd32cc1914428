// Construction and copying of the settings record.
#include "base/server_config.h"

#include <cstring>
#include <new>

ServerConfig::ServerConfig()
    : IpAddress{}, Port(0), EchoDialogue(0), MainPath{}, DomainName{}, Messages{}, MessageCount(0), LastAccessed(0),
      ListCursor(0), TotalOctets(0) {}

// The stream part is never copied: a copy's stream stays closed.
ServerConfig::~ServerConfig() = default;

ServerConfig::ServerConfig(const ServerConfig& other) : std::basic_ios<char>(), std::fstream() {
    CopyFieldsFrom(other);
}

ServerConfig& ServerConfig::operator=(const ServerConfig& other) {
    if (this != &other) CopyFieldsFrom(other);
    return *this;
}

void ServerConfig::CopyFieldsFrom(const ServerConfig& other) {
    std::memcpy(IpAddress, other.IpAddress, sizeof IpAddress);
    Port = other.Port;
    EchoDialogue = other.EchoDialogue;
    std::memcpy(MainPath, other.MainPath, sizeof MainPath);
    std::memcpy(DomainName, other.DomainName, sizeof DomainName);
    std::memcpy(Messages, other.Messages, sizeof Messages);
    MessageCount = other.MessageCount;
    TotalOctets = other.TotalOctets;  // before the overflow: a copy cut to the table sums its own rows
    CopyOverflowFrom(other);
    LastAccessed = other.LastAccessed;
    ListCursor = other.ListCursor;
}

// A record without a maildrop past the table (the listener's, handed to every
// session) copies no overflow and allocates none. A copy that cannot get the
// room keeps the table's rows only.
void ServerConfig::CopyOverflowFrom(const ServerConfig& other) {
    if (other.Overflow == nullptr) {
        Overflow.reset();
        return;
    }
    if (Overflow == nullptr) Overflow.reset(new (std::nothrow) MessageOverflow);
    if (Overflow == nullptr || !Overflow->CopyFrom(*other.Overflow)) {
        Overflow.reset();
        if (MessageCount <= limits::kMaxMessages) return;
        MessageCount = limits::kMaxMessages;
        TotalOctets = 0;
        for (const MessageEntry& row : Messages) TotalOctets += row.Size;
    }
}
