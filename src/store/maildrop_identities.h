// Which file each message of a loaded maildrop was, where the store's file
// system may serve stale names or contents (a network or FUSE file system):
// there a message that another machine removed or replaced since the listing
// can still open, with its old bytes or another file's, and a session must not
// send it as the listed message. On a local disk nothing is kept or checked
// (the kernel never hands out a removed file by its name), and the cost there
// is two looks at the first message per login (its file system's kind, and
// that it is there).
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/growable_array.h"
#include "base/server_config.h"
#include "platform/file.h"
#include "platform/fs.h"

class MaildropIdentities {
public:
    // Right after config's maildrop was loaded for mailbox name[length]: notes
    // which file each row is, where the mailbox's file system asks for it.
    void Record(const ServerConfig& config, const char* name, std::size_t length);
    // Whether the open file may be sent as the row's message: nothing was noted,
    // or it is the very file that was listed, of the listed size (a message
    // file never changes in place, so another size is another file's content).
    bool IsListedFile(const ServerConfig& config, int row, const platform::InputFile& file) const;

private:
    // One per row, in row order; empty when nothing is checked. A row whose file
    // was gone by the time it was noted keeps an identity no file has.
    GrowableArray<platform::FileIdentity> identities_;
};
