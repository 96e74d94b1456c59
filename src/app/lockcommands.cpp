/*
 * Carries out the register's lock options from the command line without a window.
 * AnswerLockCommand picks the command and prepares the process, Run does the work, and whatever
 * Run throws becomes a line on standard error and an exit code. Run asks for every passphrase and
 * makes the keys before it opens the register, then hands the lines and the file as read to the
 * function that rewrites it. The keys of a locked register have to be set before it is opened.
 */
#include "app/lockcommands.h"

#include "app/startup.h"
#include "record/cardregister.h"
#include "record/datafile.h"
#include "record/lockedregister.h"
#include "record/recorderrors.h"
#include "record/registerseal.h"

#include <QCoreApplication>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <termios.h>
#include <unistd.h>

namespace {

enum class LockCommand
{
    Lock,
    ChangePassphrase,
    Unlock
};

// ReadLine allocates this much once and never grows its buffer. Its error text repeats the number,
// so change both together.
constexpr size_t MaximumPassphraseBytes = 4096;

void Say(QString line)
{
    if (!line.isEmpty())
        line[0] = line[0].toLower(); // "chipnote: wrong passphrase"
    std::fprintf(stderr, "chipnote: %s\n", qPrintable(line));
}

// The terminal as it was, put back when a signal ends the program while
// the echo is off.
termios savedTerminal;

// Raising the signal again with its default action lets the shell see that the program was ended
// by it, not by an ordinary exit. A handler gets only the signal's number, hence the terminal
// state at file scope.
void RestoreTerminalAndDie(int signal)
{
    ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// One line of standard input; none at its end. On a terminal the prompt
// is shown and what is typed is not.
class PassphraseReader
{
public:
    std::optional<SecretBytes> Read(const char *prompt)
    {
        if (!m_terminal)
            return ReadLine();
        // Prompts go to standard error, so redirected standard output does not swallow them.
        std::fprintf(stderr, "%s", prompt);
        std::fflush(stderr);
        ::tcgetattr(STDIN_FILENO, &savedTerminal);
        termios silent = savedTerminal;
        // Only the echo goes: the terminal still edits the line, so backspace works, and Ctrl+C
        // still sends its signal.
        silent.c_lflag &= ~tcflag_t(ECHO);
        const int endingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
        // Installed before the echo is turned off; the other way round, a signal in between would
        // leave the shell with a silent terminal.
        for (int signal : endingSignals)
            std::signal(signal, RestoreTerminalAndDie);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
        std::optional<SecretBytes> line = ReadLine();
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
        for (int signal : endingSignals)
            std::signal(signal, SIG_DFL);
        // The user's Enter was not echoed, so the next output would otherwise continue on the
        // prompt's line.
        std::fputc('\n', stderr);
        return line;
    }

private:
    // Byte by byte: nothing of the next line is read ahead, and no copy is
    // left in a buffer of the C library.
    static std::optional<SecretBytes> ReadLine()
    {
        SecretBytes buffer(MaximumPassphraseBytes);
        size_t size = 0;
        bool ended = false;
        for (;;) {
            char byte = 0;
            const ssize_t got = ::read(STDIN_FILENO, &byte, 1);
            if (got < 0 && errno == EINTR)
                continue;
            // A read error other than an interruption counts as the end of input.
            if (got <= 0) {
                ended = true;
                break;
            }
            if (byte == '\n')
                break;
            // Tested before storing: 4096 bytes followed by a newline are accepted, a 4097th byte
            // throws.
            if (size == buffer.Size())
                throw std::runtime_error("the passphrase is longer than 4096 bytes");
            buffer.Data()[size++] = static_cast<unsigned char>(byte);
        }
        // Nothing before the end means no line at all, whereas a bare newline gives an empty
        // passphrase. Text without a final newline still counts as a line.
        if (ended && size == 0)
            return std::nullopt;
        // Input with Windows line ends: "abc\r\n" gives "abc", the same passphrase as typed on a
        // terminal.
        if (size > 0 && buffer.Data()[size - 1] == '\r')
            --size;
        // Copies only the bytes read, so that Size() is the passphrase's length and not the
        // buffer's.
        return SecretBytes::CopyOf(
            QByteArrayView(reinterpret_cast<const char *>(buffer.Data()), qsizetype(size)));
    }

    bool m_terminal = ::isatty(STDIN_FILENO) == 1;
};

// Said as it is; nothing was changed.
class Refused : public std::runtime_error
{
public:
    explicit Refused(const QString &why) : std::runtime_error(why.toStdString()) {}
};

// Refuses only missing input; an empty line is returned as it is, and NewPassphrase checks for
// that itself.
SecretBytes Passphrase(PassphraseReader &reader, const char *prompt)
{
    std::optional<SecretBytes> passphrase = reader.Read(prompt);
    if (!passphrase)
        throw Refused(QStringLiteral("no passphrase given; nothing was changed"));
    return std::move(*passphrase);
}

SecretBytes NewPassphrase(PassphraseReader &reader)
{
    Say(QStringLiteral("a forgotten passphrase cannot be recovered: without it no one can "
                       "open the register, Chipnote included"));
    SecretBytes first = Passphrase(reader, "New passphrase: ");
    if (first.IsEmpty())
        throw Refused(QStringLiteral("the passphrase is empty; nothing was changed"));
    const SecretBytes second = Passphrase(reader, "New passphrase again: ");
    // The sizes come first: memcmp over the first one's length would read past the end of a
    // shorter second one.
    if (second.Size() != first.Size() ||
        std::memcmp(second.Data(), first.Data(), first.Size()) != 0)
        throw Refused(QStringLiteral("the two passphrases differ; nothing was changed"));
    return first;
}

// The register as a window would open it; plain versions merged into a
// locked one are said, as the window says them.
void OpenRegister(CardRegister &cards, const QString &fileName)
{
    // Connected before Open, so that a merge made while opening is heard.
    QObject::connect(&cards, &CardRegister::plainVersionsMerged, [](const QStringList &names) {
        Say(QStringLiteral("plain versions of the register (%1) were merged into it and "
                           "removed: their codes were readable there")
                .arg(names.join(QStringLiteral(", "))));
    });
    cards.Open(fileName);
    // No event loop runs here, so events posted to the register while it opened are delivered by
    // hand.
    QCoreApplication::sendPostedEvents(&cards);
}

int Run(LockCommand command)
{
    const QString fileName = RegisterFileToOpen(DataFileName());
    const bool locked = IsLockedFileName(fileName);
    PassphraseReader reader;
    CardRegister cards;
    bool written = false;
    QString done;
    if (command == LockCommand::Lock) {
        if (locked)
            throw Refused(QStringLiteral("the register is locked already (%1)").arg(fileName));
        // Asked before the register is opened, so a refusal here ends the command with nothing
        // read or written.
        const SecretBytes passphrase = NewPassphrase(reader);
        const std::shared_ptr<const SealKeys> keys = NewLockKeys(passphrase);
        OpenRegister(cards, fileName);
        written = LockRegister(cards.FilePath(), cards.Store().Lines(), cards.FileRead(), keys);
        done = QStringLiteral("Locked the register: %1").arg(LockedFileNameFor(fileName));
    } else {
        if (!locked)
            throw Refused(QStringLiteral("the register is not locked (there is no %1)")
                              .arg(LockedFileNameFor(fileName)));
        // The current passphrase is dealt with before the new one is asked for, which also fixes
        // the order of lines on standard input: current, new, new again.
        const std::shared_ptr<const SealKeys> keys =
            UnlockKeys(fileName, Passphrase(reader, "Passphrase: "));
        // Stays null for an unlock, which writes plain text and needs no new keys.
        std::shared_ptr<const SealKeys> newKeys;
        if (command == LockCommand::ChangePassphrase)
            newKeys = NewLockKeys(NewPassphrase(reader));
        // Open is given only the file name, so the keys for that name have to be in place first.
        SetRegisterKeys(fileName, keys);
        OpenRegister(cards, fileName);
        if (command == LockCommand::ChangePassphrase) {
            written = ChangePassphrase(cards.FilePath(), cards.Store().Lines(), cards.FileRead(),
                                       newKeys);
            done = QStringLiteral("Changed the passphrase of the register: %1").arg(fileName);
        } else {
            written =
                UnlockRegisterForGood(cards.FilePath(), cards.Store().Lines(), cards.FileRead());
            done = QStringLiteral("Unlocked the register for good, its codes in plain text: %1")
                       .arg(PlainFileNameFor(fileName));
        }
    }
    // All three writers were given the file as read and report false when it is no longer what is
    // on disk; the success line is then not printed.
    if (!written)
        throw Refused(QStringLiteral(
            "the register changed on disk meanwhile; nothing was changed: try again"));
    std::printf("%s\n", qPrintable(done));
    return 0;
}

} // namespace

std::optional<int> AnswerLockCommand(int argc, char **argv)
{
    std::optional<LockCommand> command;
    // The last of these options wins: "--lock --unlock" unlocks. Other arguments are skipped.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--lock") == 0)
            command = LockCommand::Lock;
        else if (std::strcmp(argv[i], "--change-passphrase") == 0)
            command = LockCommand::ChangePassphrase;
        else if (std::strcmp(argv[i], "--unlock") == 0)
            command = LockCommand::Unlock;
    }
    if (!command)
        return std::nullopt;
    // Done before any passphrase or code is in memory.
    KeepCodesOutOfCoreDumps();
    // A write past the file-size limit fails like a full disk.
    std::signal(SIGXFSZ, SIG_IGN);
    // The register follows its file through the application's event
    // dispatcher, and its name comes from the executable's.
    QCoreApplication application(argc, argv);
    try {
        // Run returns 0 or throws, so the codes 1 and 2 come only from the handlers below.
        return Run(*command);
    } catch (const RecordFileError &error) {
        const QString detail = error.Detail();
        Say(QString::fromUtf8(error.what()) +
            (detail.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(detail)) +
            QStringLiteral("; nothing was changed"));
        // Scripts can tell a wrong passphrase (2) from any other failure (1).
        const auto *sealError = dynamic_cast<const SealError *>(&error);
        return sealError && sealError->GetKind() == SealError::Kind::WrongPassphrase ? 2 : 1;
    } catch (const std::exception &error) {
        // Printed without an addition, so a Refused message has to say itself that nothing was
        // changed.
        Say(QString::fromUtf8(error.what()));
        return 1;
    }
}
