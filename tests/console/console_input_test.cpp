// The console's word and number reader: words across lines and blocks, cut
// words, numbers that leave the rest of their word unread, and the end of input.
#include "console/console_input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Input handed out in blocks of a fixed size, as a terminal or a pipe would;
// counts the reads made after the input had already ended.
struct ScriptedInput {
    std::string data;
    std::size_t block = 4096;
    std::size_t offset = 0;
    int reads_after_end = 0;

    static long Read(void* context, char* buffer, std::size_t size) {
        auto* self = static_cast<ScriptedInput*>(context);
        if (self->offset == self->data.size()) {
            ++self->reads_after_end;
            return 0;
        }
        std::size_t count = std::min({size, self->block, self->data.size() - self->offset});
        self->data.copy(buffer, count, self->offset);
        self->offset += count;
        return static_cast<long>(count);
    }
};

std::vector<std::string> AllWords(ScriptedInput& script, std::size_t word_size) {
    ConsoleInput input(ScriptedInput::Read, &script);
    std::vector<std::string> words;
    std::vector<char> word(word_size);
    while (input.ReadWord(word.data(), word.size())) words.emplace_back(word.data());
    return words;
}

struct WordCase {
    const char* name;
    std::string data;
    std::size_t block;
    std::size_t word_size;
    std::vector<std::string> words;
};

TEST(ConsoleInputTest, ReadsWordsOneAfterAnother) {
    const std::string long_word(300, 'a');
    const WordCase cases[] = {
        {"every kind of white space", " getdom\tgetip\r\n\v\fchdom x\n", 4096, 260, {"getdom", "getip", "chdom", "x"}},
        {"words split over single-byte reads", "adduser\n  bob\nlist", 1, 260, {"adduser", "bob", "list"}},
        {"last word without a line end", "start", 4096, 260, {"start"}},
        {"only white space", " \n\t\r\n", 4096, 260, {}},
        {"empty input", "", 4096, 260, {}},
        {"long word keeps its start, the rest is not a word",
         long_word + " next",
         7,
         260,
         {long_word.substr(0, 259), "next"}},
        {"short field", "abcdefgh ij", 4096, 4, {"abc", "ij"}},
    };
    for (const WordCase& c : cases) {
        ScriptedInput script{c.data, c.block};
        EXPECT_EQ(AllWords(script, c.word_size), c.words) << c.name;
    }
}

TEST(ConsoleInputTest, EndedInputIsNeverReadAgain) {
    ScriptedInput script{"help"};
    ConsoleInput input(ScriptedInput::Read, &script);
    char word[16];
    ASSERT_TRUE(input.ReadWord(word, sizeof word));
    EXPECT_FALSE(input.ReadWord(word, sizeof word));
    EXPECT_FALSE(input.ReadWord(word, sizeof word));
    std::int32_t value = 7;
    EXPECT_FALSE(input.ReadNumber(&value));
    EXPECT_EQ(script.reads_after_end, 1);
}

struct NumberCase {
    std::string data;
    std::int32_t value;
    std::string next_word;  // what the following word read gives; "" when the input ends
};

TEST(ConsoleInputTest, ReadsNumbersInCNotation) {
    const NumberCase cases[] = {
        {"110", 110, ""},
        {"\n  0x6E list", 110, "list"},
        {"0X1f90", 8080, ""},
        {"0110", 72, ""},
        {"017", 15, ""},
        {"-5", -5, ""},
        {"+42", 42, ""},
        {"80abc", 80, "abc"},
        {"0189", 1, "89"},
        {"abc", 0, "abc"},
        {"- 5", 0, "5"},
        {"99999999999", 2147483647, ""},
        {"-99999999999", -2147483648, ""},
        // At most 15 characters belong to the number; the rest is the next word.
        {"000000000000110123", 72, "123"},
    };
    for (const NumberCase& c : cases) {
        ScriptedInput script{c.data, 1};
        ConsoleInput input(ScriptedInput::Read, &script);
        std::int32_t value = -1;
        ASSERT_TRUE(input.ReadNumber(&value)) << c.data;
        EXPECT_EQ(value, c.value) << c.data;
        char word[16] = "";
        bool more = input.ReadWord(word, sizeof word);
        EXPECT_EQ(more ? std::string(word) : std::string(), c.next_word) << c.data;
        EXPECT_EQ(more, !c.next_word.empty()) << c.data;
    }
}

TEST(ConsoleInputTest, NumberAtEndOfInputFails) {
    ScriptedInput script{"  \n"};
    ConsoleInput input(ScriptedInput::Read, &script);
    std::int32_t value = 7;
    EXPECT_FALSE(input.ReadNumber(&value));
}

}  // namespace
