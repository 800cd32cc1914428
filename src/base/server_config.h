// The settings-and-maildrop record: the settings read from conf.inf and changed
// at the console, and the message table of one logged-in session. The main
// thread owns one; the listener and every session own copies of their own.
#pragma once
#include <cstdint>
#include <fstream>
#include <memory>

#include "base/limits.h"
#include "base/message_overflow.h"

// What reading a mailbox's password found: a password, none (nobody can log in),
// or a password.inf that cannot be read now, for a while (no descriptors, no
// memory) or until the operator mends it (no access, another failure).
enum class PasswordState { Found, None, Temporary, Unreadable };
struct PasswordRead {
    PasswordState State;
    int Error;  // the system's error code when the file cannot be read, else 0
};

struct MessageEntry {
    char Path[limits::kPathSize];  // full path of the message file
    std::int64_t Size;             // octets, as the directory listing reported them
    unsigned char Deleted;         // 1: marked by DELE, removed at QUIT
};

// The stream part of the record belongs to LoadConfig alone: it is open only while
// conf.inf is read, and copies never take it over.
class ServerConfig : public std::fstream {
public:
    ServerConfig();
    // Defined out of line: it is the key function that puts the vtables in one
    // object file (without one, mingw-w64's link-time optimisation emits them twice).
    ~ServerConfig() override;
    ServerConfig(const ServerConfig& other);
    ServerConfig& operator=(const ServerConfig& other);

    // Fills the settings from conf.inf in the working directory and takes the
    // working directory as MainPath.
    void LoadConfig();

    // Mail store: a mailbox is the directory <MainPath>/<name>.
    bool MailboxExists(const char* name, std::size_t length) const;
    // The first word of the mailbox's password.inf, at most 255 characters, written
    // NUL-terminated to password[limits::kPasswordSize]; empty unless the result is
    // Found. No file, an empty one, a longer word, a link or anything but a regular
    // file is None.
    PasswordRead ReadPassword(const char* name, std::size_t length, char* password) const;
    // The one writer of password.inf, in the form password_scheme names (the
    // password, or "{CRYPT}" and its hash); true once the new word is in place.
    bool WritePassword(const char* name, std::size_t length, const char* password) const;

    // Maildrop of a logged-in session: at most max_messages rows, the first ten in
    // Messages, the others in an overflow made only for a mailbox with more.
    int LoadMaildrop(const char* name, std::size_t length);
    // False when a marked message's file is still there after removing it failed.
    // *removed, when given, counts the marked messages that are gone now.
    bool RemoveDeletedMessages(std::int64_t* removed = nullptr) const;

    // Rows of the maildrop, 0 to MessageCount - 1, wherever they are kept.
    std::int64_t MessageSize(int row) const;
    bool IsMarkedDeleted(int row) const;
    void MarkDeleted(int row);
    void UnmarkAll();
    // The row's file: a table row gives its Path, a later one is formed in
    // buffer[limits::kPathSize].
    const char* MessagePath(int row, char* buffer) const;
    // The row's file name, without the directory.
    const char* MessageFileName(int row) const;

    // Operator console commands on the mail store; each reads its own arguments.
    int ListMailboxes() const;
    int CreateMailbox(const char* name) const;
    int DeleteMailbox(const char* name) const;
    bool ChangePassword(const char* name, const char* password) const;

    char IpAddress[limits::kIpAddressSize];
    std::int32_t Port;
    std::int32_t EchoDialogue;
    char MainPath[limits::kPathSize];
    char DomainName[limits::kDomainNameSize];
    MessageEntry Messages[limits::kMaxMessages];
    std::int32_t MessageCount;
    std::int32_t LastAccessed;
    std::int32_t ListCursor;
    std::int64_t TotalOctets;

private:
    void CopyFieldsFrom(const ServerConfig& other);
    void CopyOverflowFrom(const ServerConfig& other);
    void ClearMaildrop();
    bool AppendMessage(const char* mailbox, const char* name, std::int64_t size);
    bool StartOverflow(const char* mailbox);

    // Rows past the table's ten; none for a maildrop that fits in the table.
    std::unique_ptr<MessageOverflow> Overflow;
    void ReadSettingWord(char* field, std::size_t size);
    void ReadSettingNumber(std::int32_t* field);
    void SkipRestOfLine();
    int GetTextChar();
    void TakeWorkingDirectory();
};
