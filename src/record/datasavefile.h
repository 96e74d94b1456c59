#pragma once

#include "record/fileversion.h"
#include "record/recordline.h"

#include <QByteArray>
#include <QString>

#include <cstring>
#include <functional>
#include <optional>
#include <sys/stat.h>
#include <vector>

// The one writer of every whole file this program writes, internal to
// src/record, shaped as QSaveFile: it puts a whole new content in place, or
// leaves the file as it was. Register: WriteDataFile (datafile.h);
// OwnerOnly: every file of this program's own. No other code writes a
// whole file (AppendCardHistory only appends).
//
// The caller makes a DataSaveFile for the file's name and its Kind (a
// register's symbolic link is followed and stays a link; an OwnerOnly name
// that is a link, or anything but a regular file, is refused at Open()),
// calls Open() with the content's size and, for a save that merged the
// file's content into its own, the version it merged with (`merged`),
// writes the content with Write() or WriteLines(), and calls Commit(), or
// destroys the save file to give the save up: the file is then as it was
// and nothing is left beside it. Open() returns false, having written
// nothing, when a version to write in place is no longer the one merged.
// Commit() says Committed, NotCurrent (nothing committed: read the version
// in place, merge it and save again, with it as `merged`) or Displaced
// (committed; a version was set aside under the name given, to be merged).
//
// Open() chooses one of two ways:
// - Copy and rename (atomic), the rule, and the only way for OwnerOnly: a
//   copy beside the target, unnamed (O_TMPFILE) while it is written, given
//   exactly the old register's owner, group, mode and extended attributes
//   (ACLs among them; a directory's default ACL is not let in) before its
//   first byte, or mode 0600 for a new register and every OwnerOnly file;
//   synced, named, renamed over the target, and the directory synced. A
//   failure before the rename leaves the old file byte for byte as it was.
// - In place, for a register a new file could not keep what it is: another
//   user's file, more than one hard link, a directory this user may not
//   write, a group this user may not give. The old bytes are kept in
//   memory, the space reserved (a full disk fails before a byte changes),
//   the new content written over the old, the file cut to its length and
//   synced; a failed step, or a save given up, puts the old bytes back.
//   Not atomic: a crash part-way leaves a mix.
//
// With `merged`, the file is changed only while it is that version and no
// program has it open for writing (IsStillVersion), asked before the first
// byte written in place or the rename of a copy. The copy is then swapped
// with the target in one step (renameat2 RENAME_EXCHANGE; RENAME_NOREPLACE
// where there was no file), and what it replaced is looked at under the
// copy's name: the version merged is removed; a version another program
// renamed into place at that moment, or still has open for writing, is
// swapped back at once, so that no program reading the name takes ours for
// it (NotCurrent); anything else (a link, another user's file) is moved to
// a conflict copy name (copynames.h; Displaced). Without `merged`, the copy
// is renamed over whatever is there. Set-user-ID and set-group-ID bits,
// which the kernel clears when a user other than root writes a file, are
// given back (not to another user's file written in place). Copies of saves
// killed part-way, named where the filesystem has no unnamed files, are
// removed by RemoveLeftoverCopies (datafile.h) before a register's save is
// merged and before the history is written whole.
//
// Open() throws EFCreateError when the file or the copy cannot be opened or
// given the old file's rights, when an OwnerOnly name is not a regular
// file, or when, without `merged`, a file to write in place was replaced
// meanwhile; EWriteError when the space cannot be had. Write() and Commit()
// throw EWriteError (a write, sync, rename or close failed); Commit()
// throws EDirectorySyncError when only the directory sync after the rename
// failed: the new file is in place and *identity set. Each error names the
// failed step (RecordFileError::Detail); the callers' headers add their own.
class DataSaveFile
{
public:
    enum Kind
    {
        Register, // the data file
        OwnerOnly // a file of this program's own
    };
    explicit DataSaveFile(const QString &fileName, Kind kind = Register);
    ~DataSaveFile();
    DataSaveFile(const DataSaveFile &) = delete;
    DataSaveFile &operator=(const DataSaveFile &) = delete;

    bool Open(qint64 size, const FileIdentity *merged = nullptr);
    // Called once, just before the target first changes (the rename of a
    // copy, the first byte written in place) and the last look at it.
    void BeforeChange(std::function<void()> action) { m_beforeChange = std::move(action); }

    // Buffered: lines are gathered in one 1 MiB buffer and written in large
    // blocks, 1.6-1.9x faster than QSaveFile's own buffered writes at a
    // million cards.
    void Write(const char *data, size_t size)
    {
        if (size <= size_t(m_end - m_next)) {
            std::memcpy(m_next, data, size);
            m_next += size;
            return;
        }
        Flush();
        if (size > m_buffer.size())
            return WriteOut(data, size);
        std::memcpy(m_next, data, size);
        m_next += size;
    }

    // The lines, each followed by CR LF. Spans copies lines that follow one
    // another in the buffer they share (a file's lines in its order, as
    // SortedUniqueLines hands them out) as one block; OneByOne copies each
    // alone: the same bytes, the plain way.
    enum class Gathering
    {
        Spans,
        OneByOne
    };
    void WriteLines(LineRuns runs, Gathering gathering = Gathering::Spans);

    // *identity, when given, is the new file's identity in place.
    enum Outcome
    {
        Committed,
        NotCurrent, // nothing committed; another program's version is in place
        Displaced   // committed; *displaced names the version moved aside
    };
    Outcome Commit(FileIdentity *identity = nullptr, QString *displaced = nullptr);

private:
    bool StillCurrent() const;
    void RunBeforeChange();
    void OpenCopy(const struct stat *old);
    void OpenUnnamedOrHiddenCopy();
    bool OpenInPlace(qint64 size, const struct stat &looked);
    Outcome CommitCopy(FileIdentity *identity, QString *displaced);
    Outcome CommitInPlace(FileIdentity *identity);
    void Sync();
    struct stat Close();
    void NameCopy();
    void KeepSetIdBits();
    enum class Placed
    {
        Renamed,
        Swapped,
        NotThere // the target to swap with was gone, or one to keep came
    };
    Outcome PutCopyInPlace(const struct stat &written, QString *displaced);
    Placed RenameCopy(unsigned flags);
    Outcome SetReplacedAside(const QByteArray &copy, const struct stat &written,
                             QString *displaced);
    Outcome RemoveReplacedMerged(Outcome outcome, QString *displaced);
    void Flush()
    {
        WriteOut(m_buffer.data(), size_t(m_next - m_buffer.data()));
        m_next = m_buffer.data();
    }
    void WriteOut(const char *data, size_t size);
    size_t WriteSpan(std::span<const RecordLine> lines);
    void RestoreAndThrowUnless(bool succeeded, const char *step);

    QString m_fileName;
    Kind m_kind;
    std::function<void()> m_beforeChange;
    QByteArray m_target;
    std::optional<FileIdentity> m_merged; // the version the content was merged with
    QByteArray m_temporary;               // the copy's name, while it has one and is not committed
    QByteArray m_replacedMerged;          // the version merged, swapped out, until it is removed
    int m_fd = -1;
    bool m_inPlace = false;
    mode_t m_mode = 0; // the old file's, or a new file's
    qint64 m_written = 0;
    qint64 m_replacedSize = 0;  // of the file a copy replaces
    qint64 m_writebackFrom = 0; // where written-back ends
    QByteArray m_oldContent;    // of a file written in place, until committed
    std::vector<char> m_buffer;
    char *m_next = nullptr; // the free part of the buffer
    char *m_end = nullptr;
};

// Whether a name beside the target is one of the copies a save makes:
// "." + target name (no second dot for a hidden target) + ".chipnote-save-"
// + six letters or digits + ".part".
// No person would choose it; nothing else beside the file is ever removed.
// Hidden, and ending as the partial files that Nextcloud's and Resilio's
// clients ignore, for the rare filesystem without unnamed files.
bool IsTemporaryCopyName(const QString &name, const QString &targetName);

// Writes the bytes as the whole of an OwnerOnly file. Throws as DataSaveFile.
void WriteOwnerOnlyFile(const QString &fileName, QByteArrayView bytes);
