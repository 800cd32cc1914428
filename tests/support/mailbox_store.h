// A mail store in a scratch folder with one mailbox, "alice", and a record whose
// MainPath is that store: what store and protocol tests start from.
#pragma once
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/server_config.h"
#include "support/scratch_folder.h"

class MailboxStore {
public:
    explicit MailboxStore(const std::string& stem, bool enter = false) : scratch_(stem, enter) {
        std::snprintf(Config.MainPath, sizeof Config.MainPath, "%s", Root().c_str());
        std::filesystem::create_directory(Root() / "alice");
    }

    const std::filesystem::path& Root() const { return scratch_.Path(); }
    // A file of the store, by its path below the store.
    void Write(const std::string& name, const std::string& text) const {
        std::ofstream(Root() / name, std::ios::binary) << text;
    }

    ServerConfig Config;

private:
    ScratchFolder scratch_;
};
