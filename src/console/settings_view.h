// How the console shows settings and the refusals of their values.
#pragma once
#include <cstdint>

class Settings;

// Every setting as "name = value (source)", one per line.
void WriteSettingsList(const Settings& settings);
// The line of one setting, by name.
void WriteSettingLine(const Settings& settings, const char* name);
// "port N is out of range 1-65535."
void WritePortRangeRefusal(std::int64_t port);
// Lines about values that are allowed but unwise; nothing when there are none.
void WriteSettingWarnings(const Settings& settings);
