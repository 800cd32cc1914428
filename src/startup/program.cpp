// The stages of the process, in order, on the main thread.
#include "startup/program.h"

#include <memory>

#include "console/console.h"
#include "metrics/exposition.h"
#include "net/listener.h"
#include "platform/console.h"
#include "platform/clock.h"
#include "platform/durable_file.h"
#include "platform/process.h"
#include "base/server_config.h"
#include "base/limits.h"
#include "base/settings.h"
#include "session/tls_context.h"
#include "session/transcript.h"
#include "startup/settings_loader.h"
#include "startup/settings_reload.h"
#include "startup/version.h"
#include "store/leftovers.h"

namespace {

// Sessions write out their transcript lines before the process ends: a session
// holding any looks for the end at least this often.
void WriteTranscriptsBeforeTheEnd() {
    SessionTranscript::WriteOutAll(limits::kTranscriptEndCheckMs + 1000, limits::kTranscriptDrainMs);
}

// The start waits for a sound settings.inf and a TLS pair that loads.
bool ReadyToStart() { return SettingsAllowStart() && LoadServerTls(); }

// Once everything a reload changes is in place: the console writer, the
// transcript, the TLS pair.
void TakeReloads() { platform::SetReload(ReloadSettings); }

void WriteBanner() {
    platform::WriteOut("\t\t\tThe POP3 - server program.\n\nType \"help\" to get help on commands.\n\n");
    platform::FlushOut();
}

}  // namespace

int RunProgram() {
    platform::PrepareProcess();
    platform::SetBeforeEnd(WriteTranscriptsBeforeTheEnd);
    metrics::SetBuildInfo(kProgramVersion, kProgramRevision, platform::Now());
    metrics::SetTranscriptDroppedLinesReader(
        []() -> std::uint64_t { return TranscriptFile::Instance().DroppedLines(); });
    WriteBanner();
    ServerConfig config;
    config.LoadConfig();
    LoadSettingsFile();
    RunConsole(config, ReadyToStart);
    // From here on the settings of the console and settings.inf stay as they
    // are; what changes later is the published snapshot.
    PublishSettings(std::make_shared<const Settings>(ProcessSettings()));
    RemoveStaleDeliveries(config.MainPath);
    // LMTP deliveries that reach a file size limit fail with an error, as the
    // delivery agent's do, instead of ending the server.
    platform::KeepRunningPastFileSizeLimit();
    {
        Pop3Listener listener(config);
        listener.AcceptConnections(TakeReloads);
    }
    platform::EndProcess(0);
}
