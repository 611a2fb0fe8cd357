// The chooser behind a path field's "..." button: a non-native file dialog (the only
// kind that works headless and can be driven by tests) that accepts either an existing
// file or a directory, or only a directory. Qt has no mode for "file or directory", so
// Open on a selected directory, or on none, accepts that directory instead of entering
// it; a double click still enters directories. Open it with open() and listen to
// fileSelected: the dialog never runs a nested event loop for its caller.
// Main thread.
#pragma once

#include <QFileDialog>

namespace widgets {

class FileOrDirectoryDialog : public QFileDialog
{
    Q_OBJECT
public:
    enum class Accepts { FileOrDirectory, DirectoryOnly };

    // prompt is the text of the accepting button ("Select file", "Select directory").
    // The dialog starts in the user's pictures folder when there is one, and is modal
    // to parent's window.
    FileOrDirectoryDialog(QWidget *parent, Accepts accepts, const QString &prompt);

    Accepts accepts() const { return m_accepts; }
    // The accepted path, without a trailing "/"; empty before acceptance.
    QString chosenPath() const { return m_chosenPath; }

    void accept() override;

private:
    void acceptPath(const QString &path);

    Accepts m_accepts;
    QString m_chosenPath;
};

} // namespace widgets
