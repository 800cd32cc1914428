// The console's command words: which word starts which command.
#pragma once
#include <cstddef>

class ConsoleInput;
class ServerConfig;

// What a command works on: the main thread's record and the operator's input,
// from which it reads its own arguments.
struct ConsoleContext {
    ServerConfig& Config;
    ConsoleInput& Input;
    bool (*ReadyToStart)();  // nullptr: always
};

enum class AfterCommand { NextPrompt, StartServer };

struct ConsoleCommand {
    const char* Keyword;
    // Leading characters of the word compared with the keyword. One more than the
    // keyword's length takes the keyword's end into the comparison, so the word
    // must end there too ("list" matches "list" alone, "help" also "helpme").
    std::size_t Compared;
    AfterCommand (*Run)(ConsoleContext& session);
};

// The first row of the command table that the word matches; nullptr for an unknown word.
const ConsoleCommand* FindConsoleCommand(const char* word);
