#pragma once

#include <filesystem>
#include <random>
#include <string>

// CTest runs every test in a process of its own, several at once, and two
// builds' suites may run side by side: each process has folders of its own.
inline std::filesystem::path OwnTemporaryFolder(const std::string& stem) {
    std::random_device random;
    return std::filesystem::temp_directory_path() / (stem + std::to_string(random()));
}
