// Reading settings.inf again while the server runs (SIGHUP; the Windows
// service's paramchange control): new connections get the new values, running
// sessions keep the ones they began with.
#pragma once

#include "base/settings.h"

// Takes the listening settings that candidate would change back to their
// running values, since their sockets stay bound; gives the ones it took back.
SettingSet KeepListeningSettings(const Settings& running, Settings& candidate);

// Reads settings.inf anew over the running settings. A file with refused lines
// (or a list of trusted networks that does not parse) changes nothing, and the
// console says so; otherwise the new values are published, TLS files that
// changed are loaded, and one console line names what changed, another what
// only a restart changes. One reload runs at a time (platform::RunReload).
void ReloadSettings();
