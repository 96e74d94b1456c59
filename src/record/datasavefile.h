#pragma once

// The writer behind WriteDataFile; internal to src/record.

#include "record/datafile.h"

#include <QByteArray>
#include <QString>

#include <cstring>
#include <sys/stat.h>
#include <vector>

// The new content of a data file, with the shape of QSaveFile: Open()
// prepares it, Write() fills it through one reused buffer, Commit() puts it
// in place. Destroyed before its commit, a replacement discards its copy
// and the file stays as it was.
//
// Two ways to put it in place:
// - Replace (atomic): a copy beside the target, unnamed (O_TMPFILE) while it
//   is written, with the old file's owner, group, mode and extended
//   attributes from before the first byte; synced, then named and renamed
//   over the target, and the directory synced.
// - In place, where a replacement could not keep the file what it is
//   (another user's file, more than one hard link, a directory this user may
//   not write, a group this user may not give): the space is reserved, the
//   new content written over the old, the file cut to its length and
//   synced. Not atomic: a crash part-way leaves a mix.
class DataSaveFile
{
public:
    // `fileName` names the file in errors; `target` is where the content
    // lands (links resolved).
    DataSaveFile(const QString &fileName, const QString &target);
    ~DataSaveFile();
    DataSaveFile(const DataSaveFile &) = delete;
    DataSaveFile &operator=(const DataSaveFile &) = delete;

    // Whether the existing target (`old`) is written in place.
    static bool WritesInPlace(const QString &target, const struct stat &old);

    // Opens for `size` bytes; `old` is the target as it is, or nullptr when
    // there is none; `inPlace` (see WritesInPlace) writes over `old`, whose
    // bytes are kept meanwhile, so that a failed write can put them back.
    // Throws EFCreateError, or EWriteError when the space cannot be had.
    // Returns false, having written nothing, when the file to write in place
    // is no longer `old`.
    bool Open(const struct stat *old, bool inPlace, qint64 size);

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

    // Syncs and puts the content in place. With `merged` (the version of the
    // target the content was merged with), a replacement first checks that
    // the target is still that version and that no program has it open for
    // writing (NotCurrent: nothing committed); it then swaps the copy with
    // the target in one step, so that a version another program renamed into
    // place at that moment is not lost: it is moved aside to a conflict copy
    // name, *displaced (Displaced; the target holds the new content). Throws
    // EWriteError; EDirectorySyncError when only the directory sync after
    // the rename failed (*identity is then set). Written in place, the file
    // was checked before the first byte; NotCurrent then means that another
    // program renamed a version over the name meanwhile.
    enum Outcome
    {
        Committed,
        NotCurrent,
        Displaced
    };
    Outcome Commit(FileIdentity *identity, const FileIdentity *merged, QString *displaced);

private:
    void OpenCopy();
    bool OpenInPlace(qint64 size, const struct stat &looked);
    void NameCopy();
    void KeepSetIdBits();
    enum class Placed
    {
        Renamed,
        Swapped,
        NotThere // the target to swap with was gone, or one to keep came
    };
    Outcome PutCopyInPlace(const FileIdentity *merged, QString *displaced);
    Placed RenameCopy(unsigned flags);
    Outcome SetReplacedAside(const QByteArray &copy, const FileIdentity &merged,
                             QString *displaced);
    QString RestoreOldContent() noexcept;
    void Flush()
    {
        WriteOut(m_buffer.data(), size_t(m_next - m_buffer.data()));
        m_next = m_buffer.data();
    }
    void WriteOut(const char *data, size_t size);
    void Check(bool succeeded, const char *step);

    QString m_fileName;
    QByteArray m_target;
    QByteArray m_temporary; // the copy's name, while it has one and is not committed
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
// "." + target name + ".chipnote-save-" + six letters or digits + ".part".
// No person would choose it; nothing else beside the file is ever removed.
// Hidden, and ending as the partial files that Nextcloud's and Resilio's
// clients ignore, for the rare filesystem without unnamed files.
bool IsTemporaryCopyName(const QString &name, const QString &targetName);
