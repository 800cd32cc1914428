// settings.inf in MainPath: read at start-up, after conf.inf, and again on a reload.
#pragma once

class Settings;

// Reads settings.inf (a store without one keeps the defaults) and writes one
// console line per refused line. False when any line was refused.
bool LoadSettingsFile();

// Whether the server may start: settings.inf, read again if it was refused
// before, has no refused line. Says so on the console when not.
bool SettingsAllowStart();

// settings.inf read anew into settings, whole: the values it gave before go back
// to their defaults first, console values stay. One console line per refused
// line (a NUL byte and a file past its bound are refused too, never read in
// part); false when any line was refused or the file cannot be read. With a
// sink, the lines go there instead of the console.
using SettingsLineSink = void (*)(const char* line);
bool ReadSettingsFileInto(Settings& settings);
bool ReadSettingsFileInto(Settings& settings, SettingsLineSink say);

// Whether proxy_trusted_networks and metrics_allowed_networks of the settings
// parse as lists of networks, and a metrics_port can be served by this build;
// when not, one console line says why, ending in `consequence` ("; the server
// does not start").
bool TrustedNetworksParse(const Settings& settings, const char* consequence);
