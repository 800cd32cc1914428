// Noting and checking which file each message of a maildrop is.
#include "store/maildrop_identities.h"

#include "base/limits.h"
#include "store/mailbox_name.h"

namespace {

// Asked of the first message, which lies on the mailbox's file system: a FUSE
// client forgets the directory's attributes once it is listed, so asking of the
// directory would be one more round trip. A first message gone already tells
// nothing, and the directory is asked after all.
bool MayServeStaleMessages(const ServerConfig& config, const char* name, std::size_t length) {
    char path[limits::kPathSize];
    const char* first = config.MessagePath(0, path);
    if (platform::MayServeStaleFiles(first)) return true;
    if (platform::EntryExists(first)) return false;
    return FormMailboxPath(path, config.MainPath, name, length) && platform::MayServeStaleFiles(path);
}

}  // namespace

void MaildropIdentities::Record(const ServerConfig& config, const char* name, std::size_t length) {
    identities_.Clear();
    char path[limits::kPathSize];
    if (config.MessageCount == 0 || !MayServeStaleMessages(config, name, length)) return;
    // Without the room, the rows go unchecked, as on a local disk: the session
    // still serves what it can open, as it always did.
    if (!identities_.Resize(static_cast<std::size_t>(config.MessageCount))) {
        identities_.Clear();
        return;
    }
    for (int row = 0; row < config.MessageCount; ++row) {
        platform::FileVersion version;
        bool known = platform::VersionOfFile(config.MessagePath(row, path), &version);
        identities_[static_cast<std::size_t>(row)] = known ? version.Identity : platform::FileIdentity{};
    }
}

bool MaildropIdentities::IsListedFile(const ServerConfig& config, int row, const platform::InputFile& file) const {
    if (static_cast<std::size_t>(row) >= identities_.Size()) return true;
    const platform::FileIdentity& listed = identities_[static_cast<std::size_t>(row)];
    platform::FileIdentity opened;
    std::int64_t size = 0;
    if (!file.Identify(&opened, &size)) return false;
    return opened == listed && listed != platform::FileIdentity{} && size == config.MessageSize(row);
}
