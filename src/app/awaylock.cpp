/*
 * Closes a locked register when a lock falls due and opens it again once the passphrase is given.
 * The list window's signals and the watcher's lockDue lead to LockDue, which either locks at once
 * or, while a card is being edited, leaves a waiting mark that AfterModalWindow takes up. Lock
 * then closes the register, forgets its keys, asks for the passphrase and reopens the same file.
 * m_locked is set throughout, so a second request meanwhile does nothing.
 */
#include "app/awaylock.h"

#include "app/awaywatcher.h"
#include "record/registerseal.h"
#include "windows/registerlock.h"
#include "windows/Unit1.h"
#include "windows/Unit2.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <utility>

AwayLock *ProgramAwayLock = nullptr;

AwayLock::AwayLock(TForm1 *list) : QObject(list), m_list(list)
{
    connect(list, &TForm1::registerOpened, this, &AwayLock::FollowRegister);
    connect(list, &TForm1::lockNowAsked, this, &AwayLock::LockDue);
    connect(list, &TForm1::modalWindowClosed, this, &AwayLock::AfterModalWindow);
    connect(list, &TForm1::registerLockedElsewhere, this, &AwayLock::LockForAnotherPassphrase);
    FollowRegister(); // the one the window opened as it was made
}

bool AwayLock::EditingCard()
{
    // A card that is only viewed does not hold the lock back: there is no typing to lose.
    return Form2 && Form2->isVisible() &&
           (Form2->Tag == TForm2::EditMode || Form2->Tag == TForm2::NewMode);
}

// A plain register is never locked by itself: no watcher listens for it.
void AwayLock::FollowRegister()
{
    if (m_list->RegisterLocked() && !m_watcher) {
        m_watcher = new AwayWatcher(std::nullopt, {}, this);
        m_watcher->SetEditUnsaved(&AwayLock::EditingCard);
        m_watcher->SetIdleMinutes(IdleMinutesSetting());
        connect(m_watcher, &AwayWatcher::lockDue, this, &AwayLock::LockDue);
    } else if (!m_list->RegisterLocked() && m_watcher) {
        // deleteLater leaves the watcher alive until the event loop runs, so it is disconnected
        // first, or a late lockDue could still arrive.
        m_watcher->disconnect(this);
        m_watcher->deleteLater();
        m_watcher = nullptr;
    }
}

void AwayLock::LockDue()
{
    if (m_locked || !m_list->RegisterLocked() || !RecordList)
        return;
    if (EditingCard()) {
        m_lockWaiting = true;
        return;
    }
    Lock();
}

// Not from within the register's own notice: the lock closes the register.
void AwayLock::LockForAnotherPassphrase()
{
    // While locked, the notice is dropped without setting the flag; otherwise the first one sets
    // it and repeats return here until an unlock clears it.
    if (m_locked || std::exchange(m_anotherPassphraseTold, true))
        return;
    QTimer::singleShot(0, this, [this] {
        QMessageBox::information(QApplication::activeWindow() ? QApplication::activeWindow()
                                                              : m_list,
                                 m_list->windowTitle(), AnotherPassphraseText());
        // The message box ran an event loop, so LockDue checks the state afresh.
        LockDue();
    });
}

void AwayLock::AfterModalWindow()
{
    if (m_lockWaiting && !EditingCard())
        return Lock();
    if (m_watcher)
        m_watcher->Check(); // an idle lock held for the card comes now
}

void AwayLock::Lock()
{
    if (!RecordList)
        return; // the program is ending
    m_locked = true;
    m_lockWaiting = false;
    const QString fileName = RecordList->FileName();
    const LockClosing closing = CloseForLock();
    m_list->CloseRegister();
    ForgetRegisterKeys(fileName);
    if (UnlockWithPassphrase(fileName, nullptr) != UnlockAnswer::Unlocked) {
        // m_locked stays true on this path, so later lock requests are ignored.
        emit endDue();
        return; // stays locked
    }
    try {
        m_list->OpenRegister(fileName);
    } catch (const std::exception &error) {
        // Damaged meanwhile: never written over, nor shown empty.
        QMessageBox::critical(nullptr, QStringLiteral("Chipnote"),
                              LockedFileRefusedText(fileName, error));
        m_list->CloseRegister();
        emit endDue();
        return;
    }
    // A window destroyed while locked has become a null QPointer and is skipped.
    for (const QPointer<QWidget> &window : closing.hidden) {
        if (window)
            window->show();
    }
    m_locked = false;
    m_anotherPassphraseTold = false;
    if (m_watcher)
        m_watcher->RestartIdle();
}
