// The console's getpswd reply; the other mailbox commands are operations of ServerConfig.
#pragma once

class ServerConfig;

// Writes the stored password of the user's mailbox (empty when there is none) in
// one line.
void ShowPassword(const ServerConfig& config, const char* name);
