/*
 * Leads the user through unlocking, locking, re-keying and permanently unlocking a register, and
 * words the messages for these steps. Each action on a window first checks RecordList and the lock
 * state, then asks for passphrases or a confirmation, and ends in WriteAnew, which runs the move
 * and reopens the register. Typed passphrases go from the dialog through KeptSecret into
 * SecretBytes, and from there into the key functions. RecordList is a global that is tested again
 * after the last dialog, just before the write.
 */
#include "windows/registerlock.h"

#include "record/helddirectory.h"
#include "record/lockedregister.h"
#include "record/recorderrors.h"
#include "record/registerseal.h"
#include "windows/passphrasedialog.h"
#include "windows/Unit1.h"

#include <QApplication>
#include <QMessageBox>

#include <functional>

#include <sodium.h>

namespace {

// Deriving keys takes about half a second.
class WaitCursor
{
public:
    // Qt keeps override cursors on a stack, so each set needs exactly one restore; the destructor
    // does it on a return and on an exception alike.
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
    // A copy would restore the cursor a second time.
    WaitCursor(const WaitCursor &) = delete;
    WaitCursor &operator=(const WaitCursor &) = delete;
};

// One of lockedregister.h's moves, on the register's lines as read from its file.
using RegisterMove = std::function<bool(const QString &fileName, const QList<RecordLine> &lines,
                                        const FileIdentity &read)>;

// A register whose file could not be read holds none of its cards: written
// anew, it would replace them with nothing.
bool RegisterWasRead(TForm1 &window)
{
    if (!RecordList->LoadFailed())
        return true;
    QMessageBox::warning(&window, window.windowTitle(),
                         QStringLiteral("A nyilvántartást nem sikerült beolvasni, ezért a "
                                        "Chipnote nem írja újra. Indítsa újra a programot, "
                                        "ha a fájl már olvasható."));
    return false;
}

// Writes the register anew by `move`, then opens it under its new name, or
// under the old one when the file changed meanwhile (and says so) or the
// move failed.
void WriteAnew(TForm1 &window, const RegisterMove &move,
               const std::function<QString(const QString &)> &nameAfter)
{
    // Copied before the move, because the name is needed after every outcome, whatever reopening
    // does to RecordList.
    const QString shown = RecordList->FileName();
    bool moved = false;
    try {
        // Ends with the try block, so the normal cursor is back before the register is reopened or
        // a message box waits for a click.
        const WaitCursor waiting;
        // The lines in memory go together with the identity of the file they were read from, which
        // lets the move notice that the file has changed since. It then gives false, not an
        // exception.
        moved = move(RecordList->FilePath(), RecordList->Store().Lines(), RecordList->FileRead());
    } catch (...) {
        // The register is reopened under its old name before the error goes on to the caller,
        // which has to report it.
        window.OpenRegister(shown);
        throw;
    }
    window.OpenRegister(moved ? nameAfter(shown) : shown);
    // Shown after reopening, because the text says that the change has already been read in.
    if (!moved)
        QMessageBox::warning(&window, window.windowTitle(), ChangedMeanwhileText());
}

SecretBytes TakenPassphrase(PassphraseDialog &dialog)
{
    // A named variable, since KeptSecret takes a reference and wipes the very bytes it is given.
    QByteArray typed = dialog.TakePassphrase();
    return KeptSecret(typed);
}

} // namespace

SecretBytes KeptSecret(QByteArray &passphrase)
{
    // The copy must come first: the next step zeroes the original. The caller's array must not
    // share its data with another QByteArray, because data() would then detach and only the new
    // copy would be zeroed.
    SecretBytes kept = SecretBytes::CopyOf(passphrase);
    if (!passphrase.isEmpty())
        sodium_memzero(passphrase.data(), size_t(passphrase.size()));
    // Clearing alone would release the buffer without overwriting it, hence the sodium_memzero
    // before it, a call the compiler does not optimise away.
    passphrase.clear();
    return kept;
}

// Returns null only when the user cancels. Errors other than a wrong passphrase leave as
// exceptions, so a caller needs to handle both.
std::shared_ptr<const SealKeys> AskForKeys(const QString &lockedFileName, QWidget *parent)
{
    // Refused before anyone types a passphrase for it.
    CheckLockedHeader(lockedFileName);
    PassphraseDialog dialog(PassphraseDialog::Purpose::Unlock, parent);
    // One dialog serves all attempts. Each turn holds its own passphrase, which is gone before the
    // dialog is shown again.
    while (dialog.exec() == QDialog::Accepted) {
        const SecretBytes passphrase = TakenPassphrase(dialog);
        try {
            const WaitCursor waiting;
            return UnlockKeys(lockedFileName, passphrase);
        } catch (const SealError &error) {
            // Only a wrong passphrase is worth another try; with a damaged file, for example,
            // typing again would not help, so that error goes on to the caller.
            if (error.GetKind() != SealError::Kind::WrongPassphrase)
                throw;
        }
        dialog.SayWrong();
    }
    return nullptr;
}

std::shared_ptr<const SealKeys> AskForNewKeys(QWidget *parent)
{
    PassphraseDialog dialog(PassphraseDialog::Purpose::Set, parent);
    // No loop is needed here, as the dialog itself refuses an empty passphrase or two that differ.
    // Null means cancelled.
    if (dialog.exec() != QDialog::Accepted)
        return nullptr;
    const SecretBytes passphrase = TakenPassphrase(dialog);
    const WaitCursor waiting;
    return NewLockKeys(passphrase);
}

QString LockedFileRefusedText(const QString &lockedFileName, const std::exception &why)
{
    const QString name = ShownFileName(lockedFileName);
    // The cast gives null for other exception types, so the checks fall through. NotSealed and
    // Damaged have their own texts; every other error gets the general one with its detail.
    const auto *sealError = dynamic_cast<const SealError *>(&why);
    if (sealError && sealError->GetKind() == SealError::Kind::NotSealed)
        return QStringLiteral("A(z) „%1” fájl nem zárolt nyilvántartás, ezért a Chipnote nem "
                              "nyitja meg, és nem is ír bele.")
            .arg(name);
    if (sealError && sealError->GetKind() == SealError::Kind::Damaged)
        return QStringLiteral("A zárolt nyilvántartás („%1”) sérült, ezért a Chipnote nem "
                              "nyitja meg, és nem is ír bele. Állítsa vissza egy biztonsági "
                              "mentésből.")
            .arg(name);
    const auto *fileError = dynamic_cast<const RecordFileError *>(&why);
    const QString detail = fileError ? fileError->DetailOrMessage() : QString::fromUtf8(why.what());
    // Both values go in with one arg() call. With chained calls, a file name containing "%2" would
    // have the detail inserted into it.
    return QStringLiteral("A zárolt nyilvántartás („%1”) nem olvasható (%2), ezért a Chipnote "
                          "nem nyitja meg, és nem is ír bele.")
        .arg(name, detail);
}

// Turns the outcomes into three answers: Cancelled comes without a message, as the user chose it,
// while Refused comes after the reason was shown. No std::exception gets past this function.
UnlockAnswer UnlockWithPassphrase(const QString &lockedFileName, QWidget *parent)
{
    try {
        const std::shared_ptr<const SealKeys> keys = AskForKeys(lockedFileName, parent);
        if (!keys)
            return UnlockAnswer::Cancelled;
        // Set before the answer is given, so a caller that gets Unlocked can count on the keys
        // being in place.
        SetRegisterKeys(lockedFileName, keys);
        return UnlockAnswer::Unlocked;
    } catch (const std::exception &error) {
        QMessageBox::critical(parent, QStringLiteral("Chipnote"),
                              LockedFileRefusedText(lockedFileName, error));
        return UnlockAnswer::Refused;
    }
}

namespace {

using KeyedMove = bool (*)(const QString &, const QList<RecordLine> &, const FileIdentity &,
                           std::shared_ptr<const SealKeys>);

// Asks for a new passphrase and writes the register anew with its keys.
void WriteAnewWithNewKeys(TForm1 &window, KeyedMove move,
                          const std::function<QString(const QString &)> &nameAfter)
{
    const std::shared_ptr<const SealKeys> keys = AskForNewKeys(&window);
    // The dialog ran its own event loop, in which the register may have gone, and WriteAnew uses
    // RecordList without a test.
    if (!keys || !RecordList)
        return;
    WriteAnew(
        window,
        [&](const QString &fileName, const QList<RecordLine> &lines, const FileIdentity &read) {
            // Adds the keys as the fourth argument, so that a KeyedMove fits RegisterMove.
            // Capturing by reference is enough, because WriteAnew runs the move before it returns.
            return move(fileName, lines, read, keys);
        },
        nameAfter);
}

} // namespace

void AskAndLock(TForm1 &window)
{
    // The order matters: RegisterWasRead dereferences RecordList and may show a warning, so it
    // comes last and stays silent when there is nothing to lock.
    if (!RecordList || window.RegisterLocked() || !RegisterWasRead(window))
        return;
    WriteAnewWithNewKeys(window, &LockRegister, &LockedFileNameFor);
}

void AskAndChangePassphrase(TForm1 &window)
{
    if (!RecordList || !window.RegisterLocked() || !RegisterWasRead(window))
        return;
    // The keys themselves are dropped; getting them shows that the user knows the present
    // passphrase. Cancelling ends the action with nothing written.
    if (!AskForKeys(RecordList->FilePath(), &window))
        return;
    // The register stays locked, so its name stays the same.
    WriteAnewWithNewKeys(window, &ChangePassphrase, [](const QString &name) { return name; });
}

void AskAndUnlockForGood(TForm1 &window)
{
    if (!RecordList || !window.RegisterLocked() || !RegisterWasRead(window))
        return;
    if (!AskForKeys(RecordList->FilePath(), &window))
        return;
    // The question names the file that will hold the codes in plain text; WriteAnew gets the same
    // function to work out the name it opens.
    const QString plain = PlainFileNameFor(RecordList->FileName());
    // No is the default button, so a stray Enter keeps the lock. RecordList is tested after the
    // answer, since the question box runs an event loop too.
    if (QMessageBox::question(&window, window.windowTitle(), UnlockForGoodQuestion(plain),
                              QMessageBox::Yes | QMessageBox::No,
                              QMessageBox::No) != QMessageBox::Yes ||
        !RecordList)
        return;
    WriteAnew(
        window,
        [](const QString &fileName, const QList<RecordLine> &lines, const FileIdentity &read) {
            // This move takes no keys, because the file it writes is not sealed.
            return UnlockRegisterForGood(fileName, lines, read);
        },
        &PlainFileNameFor);
}

QString ChangedMeanwhileText()
{
    return QStringLiteral("A nyilvántartást közben egy másik program vagy gép is mentette, "
                          "ezért most nem változott semmi. A Chipnote beolvasta a változást: "
                          "próbálja újra.");
}

QString UnlockForGoodQuestion(const QString &plainFileName)
{
    return QStringLiteral("Feloldás után a kártyák minden kódja (PIN1, PIN2, PUK1, PUK2) "
                          "titkosítatlanul, egyszerű szövegként lesz a(z) „%1” fájlban: bárki "
                          "elolvashatja, aki a fájlhoz vagy egy másolatához hozzáfér.\n\n"
                          "Feloldja véglegesen a nyilvántartást?")
        .arg(plainFileName);
}

QString AnotherPassphraseText()
{
    // Promises that nothing is written until the new passphrase is given, so whoever shows it has
    // to keep to that.
    return QStringLiteral("A nyilvántartást közben egy másik gépen vagy programban új "
                          "jelmondattal zárták le. A Chipnote most lezárja, és az új jelmondatot "
                          "kéri; addig semmit nem ír a fájlba.");
}

QString CopiesLockedElsewhereText(const QStringList &names)
{
    // Fits only copies left in place and unchanged, as the text says so. The names appear one per
    // line.
    return QStringLiteral("Ezeket az ütközési másolatokat egy másik jelmondattal zárták le "
                          "(például egy másik gépen, a jelmondat módosítása előtt vagy után):"
                          "\n\n%1\n\nA Chipnote nem tudja beolvasni őket, ezért a helyükön "
                          "maradnak, változatlanul. Kártyáik csak akkor kerülnek a "
                          "nyilvántartásba, ha a programot azzal a jelmondattal nyitja meg, "
                          "vagy ha azon a gépen ezzel a jelmondattal zárják le újra.")
        .arg(names.join(u'\n'));
}

QString PlainVersionsMergedText(const QStringList &names)
{
    // Says that the cards were merged and the plain files deleted, so it belongs after both have
    // succeeded.
    return QStringLiteral("A nyilvántartást egy régebbi Chipnote vagy egy másik program "
                          "titkosítatlanul is elmentette:\n\n%1\n\nEzek kártyái bekerültek a "
                          "zárolt nyilvántartásba, a titkosítatlan fájlokat pedig a Chipnote "
                          "törölte. A kódok azonban olvashatók voltak bennük, így olvashatók "
                          "lehetnek a biztonsági mentésekben vagy más gépeken is.")
        .arg(names.join(u'\n'));
}
