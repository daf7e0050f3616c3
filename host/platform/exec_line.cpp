/*
 * Turns word lists into quoted command lines for systemd units and desktop entries, and reads the
 * program back out of them. Each writer refuses control characters, escapes a word for its format
 * and puts it in double quotes; the matching reader undoes those layers in reverse order, with
 * firstWord taking off the quoting. The value a reader needs can come from iniValue, which picks
 * it out of the file's text. A change to one writer's escaping needs the same change in its
 * reader.
 */
#include "exec_line.h"

namespace {

bool hasControlCharacters(const QString &word)
{
    for (const QChar c : word) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return true;
    }
    return false;
}

// Reads one double-quoted or bare word from `text` at `pos`, undoing backslash escapes with `unescape`.
std::optional<QString> firstWord(const QString &text, qsizetype pos, const QString &quotedSpecials)
{
    while (pos < text.size() && text.at(pos).isSpace())
        ++pos;
    if (pos >= text.size())
        return std::nullopt;
    QString word;
    if (text.at(pos) == QLatin1Char('"')) {
        for (++pos; pos < text.size(); ++pos) {
            const QChar c = text.at(pos);
            // Text after the closing quote is not looked at, so arguments cannot make the program
            // unreadable. An empty pair of quotes gives an empty word, not nullopt.
            if (c == QLatin1Char('"'))
                return word;
            if (c == QLatin1Char('\\')) {
                // A backslash at the end, or before a character outside quotedSpecials, makes the
                // whole value malformed.
                if (++pos >= text.size() || !quotedSpecials.contains(text.at(pos)))
                    return std::nullopt;
                word.append(text.at(pos));
                continue;
            }
            word.append(c);
        }
        return std::nullopt; // no closing quote
    }
    while (pos < text.size() && !text.at(pos).isSpace()) {
        const QChar c = text.at(pos);
        if (c == QLatin1Char('"') || c == QLatin1Char('\\') || c == QLatin1Char('\''))
            return std::nullopt;
        word.append(c);
        ++pos;
    }
    return word;
}

} // namespace

namespace ExecLine {

std::optional<QString> systemdCommand(const QStringList &words)
{
    QStringList quoted;
    for (QString word : words) {
        if (hasControlCharacters(word))
            return std::nullopt;
        // Backslashes go first: a"b becomes a\"b, whereas the other order would double the new
        // backslash and leave the quote free to end the word.
        word.replace(QLatin1Char('\\'), QLatin1String("\\\\")).replace(QLatin1Char('"'), QLatin1String("\\\""));
        // Specifiers and environment variables: a literal "%" or "$" is written twice.
        word.replace(QLatin1Char('%'), QLatin1String("%%")).replace(QLatin1Char('$'), QLatin1String("$$"));
        quoted << QLatin1Char('"') + word + QLatin1Char('"');
    }
    return quoted.join(QLatin1Char(' '));
}

std::optional<QString> systemdProgram(const QString &value)
{
    qsizetype pos = 0;
    while (pos < value.size() && (value.at(pos).isSpace() || QStringLiteral("-@:+!").contains(value.at(pos))))
        ++pos;
    auto word = firstWord(value, pos, QStringLiteral("\\\"'"));
    if (!word)
        return std::nullopt;
    // Only doubled characters are reduced: /opt/50%%/app gives /opt/50%/app, while a single % or $
    // stays unexpanded.
    word->replace(QLatin1String("%%"), QLatin1String("%")).replace(QLatin1String("$$"), QLatin1String("$"));
    return word;
}

std::optional<QString> desktopEntryCommand(const QStringList &words)
{
    QStringList quoted;
    for (QString word : words) {
        if (hasControlCharacters(word))
            return std::nullopt;
        // For the word a$b the quoting rule gives "a\$b", and the last replacement below makes
        // that "a\\$b" in the file. One backslash in a word thus ends up as four.
        QString escaped;
        for (const QChar c : word) {
            if (QStringLiteral("\"`$\\").contains(c))
                escaped.append(QLatin1Char('\\'));
            escaped.append(c);
        }
        escaped.replace(QLatin1Char('%'), QLatin1String("%%")); // field codes
        quoted << QLatin1Char('"') + escaped + QLatin1Char('"');
    }
    // Desktop entry strings escape the backslash once more, before the quoting rule applies.
    return quoted.join(QLatin1Char(' ')).replace(QLatin1Char('\\'), QLatin1String("\\\\"));
}

std::optional<QString> desktopEntryProgram(const QString &value)
{
    QString unescaped;
    for (qsizetype i = 0; i < value.size(); ++i) {
        // A lone backslash at the very end is copied as it is; firstWord then refuses it if it
        // belongs to the program word.
        if (value.at(i) != QLatin1Char('\\') || i + 1 >= value.size()) {
            unescaped.append(value.at(i));
            continue;
        }
        const QChar next = value.at(++i);
        if (next == QLatin1Char('s'))
            unescaped.append(QLatin1Char(' '));
        else if (next == QLatin1Char('\\'))
            unescaped.append(QLatin1Char('\\'));
        else
            return std::nullopt; // \n, \t, \r: control characters never name our program
    }
    auto word = firstWord(unescaped, 0, QStringLiteral("\"`$\\"));
    if (!word)
        return std::nullopt;
    word->replace(QLatin1String("%%"), QLatin1String("%"));
    return word;
}

// The section header must match exactly, and the line is split at its first equals sign, so A=b=c
// gives b=c for the key A. A key with nothing after the sign yields an empty string; nullopt means
// the key was not found in that section.
std::optional<QString> iniValue(const QString &text, const QString &section, const QString &key)
{
    std::optional<QString> found;
    bool inSection = false;
    for (const QString &rawLine : text.split(QLatin1Char('\n'))) {
        const QString line = rawLine.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')) || line.startsWith(QLatin1Char(';')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            inSection = line == QLatin1Char('[') + section + QLatin1Char(']');
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (inSection && equals > 0 && line.left(equals).trimmed() == key)
            found = line.mid(equals + 1).trimmed();
    }
    return found;
}

} // namespace ExecLine
