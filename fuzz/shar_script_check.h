// A reader of the shell archives the shar writer makes, for the round-trip
// target: it splits the script into commands the way sh would (single
// quotes, the '\'' idiom, here-documents), refuses anything sh would give a
// meaning the writer never intends (an unquoted special character, an
// unknown escape in a printf format, a format that printf takes for an
// option), and decodes the data that the sed, printf and uudecode commands
// would write. The target then compares the commands with the entries.
#ifndef RAVLO_FUZZ_SHAR_SCRIPT_CHECK_H
#define RAVLO_FUZZ_SHAR_SCRIPT_CHECK_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace shar_check {

// One word as the shell sees it after quote removal. `unquoted` holds the
// characters that stood outside quotes (a '\'' contributes none): a path
// operand must have none, so no shell rule can apply to any of its bytes.
struct word {
    std::string value;
    std::string unquoted;
    bool op = false; // a redirection or list operator
};

struct command {
    std::vector<word> words;
    std::vector<std::string> heredoc; // body lines, without their line feeds
    bool has_heredoc = false;
};

struct script {
    std::vector<command> commands;
    std::string error; // empty when the text parsed
};

inline bool plain_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_' || c == '.' || c == '/' || c == ':' || c == '=' || c == '+' ||
           c == ',';
}

// The commands of `text`, which must start with the writer's two comment
// lines.
inline script parse(std::string_view text)
{
    script out;
    constexpr std::string_view head = "#!/bin/sh\n# This is a shell archive\n";
    if (!text.starts_with(head)) {
        out.error = "script does not start with its header lines";
        return out;
    }
    size_t i = head.size();
    command current;
    word w;
    bool in_word = false;
    bool heredoc_pending = false; // "<<" seen, its delimiter is the next word
    std::string delimiter;
    auto end_word = [&] {
        if (in_word) {
            if (heredoc_pending) {
                delimiter = w.value;
                heredoc_pending = false;
                if (w.unquoted.size() != 0)
                    out.error = "here-document delimiter not quoted";
            }
            current.words.push_back(w);
        }
        w = word{};
        in_word = false;
    };
    auto add_op = [&](const char *op) {
        end_word();
        word o;
        o.value = op;
        o.op = true;
        current.words.push_back(o);
        if (o.value == "<<") {
            heredoc_pending = true;
            current.has_heredoc = true;
        }
    };
    while (i < text.size() && out.error.empty()) {
        char c = text[i];
        if (c == '\'') {
            size_t close = text.find('\'', i + 1);
            if (close == std::string_view::npos) {
                out.error = "unterminated single quote";
                break;
            }
            w.value.append(text.substr(i + 1, close - i - 1));
            in_word = true;
            i = close + 1;
        } else if (c == '\\') {
            if (i + 1 >= text.size() || text[i + 1] != '\'') {
                out.error = "backslash outside quotes";
                break;
            }
            w.value += '\'';
            in_word = true;
            i += 2;
        } else if (c == ' ') {
            end_word();
            ++i;
        } else if (c == '\n') {
            end_word();
            ++i;
            if (heredoc_pending) {
                out.error = "here-document without a delimiter";
                break;
            }
            if (current.has_heredoc) {
                for (;;) {
                    size_t nl = text.find('\n', i);
                    if (nl == std::string_view::npos) {
                        out.error = "here-document not terminated";
                        break;
                    }
                    std::string line(text.substr(i, nl - i));
                    i = nl + 1;
                    if (line == delimiter)
                        break;
                    current.heredoc.push_back(line);
                }
            }
            if (!current.words.empty())
                out.commands.push_back(current);
            current = command{};
        } else if (!in_word && text.substr(i).starts_with("2>&1")) {
            add_op("2>&1");
            i += 4;
        } else if (text.substr(i).starts_with(">>")) {
            add_op(">>");
            i += 2;
        } else if (c == '>') {
            add_op(">");
            ++i;
        } else if (text.substr(i).starts_with("<<")) {
            add_op("<<");
            i += 2;
        } else if (text.substr(i).starts_with("||")) {
            add_op("||");
            i += 2;
        } else if (plain_char(c)) {
            w.value += c;
            w.unquoted += c;
            in_word = true;
            ++i;
        } else {
            out.error = std::string("unquoted special character '") + c + "'";
        }
    }
    if (out.error.empty() && (in_word || !current.words.empty()))
        out.error = "script does not end with a line feed";
    return out;
}

// What printf writes for `format`, or false when the format holds anything
// but plain bytes, "\\", "%%" and octal escapes, or starts like an option.
inline bool printf_output(std::string_view format, std::string *out)
{
    if (format.starts_with('-'))
        return false;
    for (size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c == '%') {
            if (i + 1 >= format.size() || format[i + 1] != '%')
                return false;
            *out += '%';
            ++i;
        } else if (c == '\\') {
            if (i + 1 >= format.size())
                return false;
            char d = format[i + 1];
            if (d == '\\') {
                *out += '\\';
                ++i;
                continue;
            }
            if (d < '0' || d > '7')
                return false;
            unsigned value = 0;
            size_t j = i + 1;
            for (; j < format.size() && j < i + 4 && format[j] >= '0' && format[j] <= '7'; ++j)
                value = value * 8 + static_cast<unsigned>(format[j] - '0');
            if (value > 0xff)
                return false;
            *out += static_cast<char>(value);
            i = j - 1;
        } else {
            *out += c;
        }
    }
    return true;
}

// The bytes of one uuencoded line, or false when it is malformed.
inline bool uudecode_line(std::string_view line, std::string *out)
{
    auto value = [](char c) { return static_cast<unsigned>(c - ' ') & 0x3f; };
    auto valid = [](char c) { return c >= ' ' && c <= '`'; };
    if (line.empty() || !valid(line[0]))
        return false;
    size_t n = value(line[0]);
    if (line.size() != 1 + (n + 2) / 3 * 4)
        return false;
    for (size_t g = 0; g < n; g += 3) {
        const char *p = line.data() + 1 + g / 3 * 4;
        for (int k = 0; k < 4; ++k)
            if (!valid(p[k]))
                return false;
        unsigned bits = value(p[0]) << 18 | value(p[1]) << 12 | value(p[2]) << 6 | value(p[3]);
        for (size_t k = 0; k < 3 && g + k < n; ++k)
            *out += static_cast<char>(bits >> (16 - 8 * k));
    }
    return true;
}

} // namespace shar_check

#endif
