// settings.inf in MainPath: read at start-up, after conf.inf.
#pragma once

// Reads settings.inf (a store without one keeps the defaults) and writes one
// console line per refused line. False when any line was refused.
bool LoadSettingsFile();

// Whether the server may start: settings.inf, read again if it was refused
// before, has no refused line. Says so on the console when not.
bool SettingsAllowStart();
