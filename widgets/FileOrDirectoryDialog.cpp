#include "FileOrDirectoryDialog.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUrl>

namespace widgets {

FileOrDirectoryDialog::FileOrDirectoryDialog(QWidget *parent, Accepts accepts,
                                             const QString &prompt)
    : QFileDialog(parent)
    , m_accepts(accepts)
{
    setOption(QFileDialog::DontUseNativeDialog);
    setWindowModality(Qt::WindowModal);
    setAcceptMode(QFileDialog::AcceptOpen);
    if (accepts == Accepts::DirectoryOnly) {
        setFileMode(QFileDialog::Directory);
        setOption(QFileDialog::ShowDirsOnly);
    } else {
        setFileMode(QFileDialog::ExistingFile);
    }
    setLabelText(QFileDialog::Accept, prompt);
    setWindowTitle(prompt);
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    if (!pictures.isEmpty() && QFileInfo(pictures).isDir())
        setDirectory(pictures);
    // Connected first, so every other receiver of the choice can read chosenPath().
    connect(this, &QFileDialog::fileSelected, this,
            [this](const QString &file) { m_chosenPath = QDir::cleanPath(file); });
}

void FileOrDirectoryDialog::accept()
{
    if (m_accepts == Accepts::DirectoryOnly) {
        QFileDialog::accept();
        return;
    }
    const QStringList files = selectedFiles();
    // Nothing selected: the folder being shown is the choice, as in a panel that can
    // choose directories.
    const QString path = files.isEmpty() ? directory().absolutePath() : files.first();
    const QFileInfo info(path);
    if (files.size() <= 1 && info.isDir()) {
        acceptPath(info.absoluteFilePath());
        return;
    }
    QFileDialog::accept();
}

void FileOrDirectoryDialog::acceptPath(const QString &path)
{
    // QFileDialog::accept would have entered the directory; announce it as the choice
    // the way it announces a file.
    const QUrl url = QUrl::fromLocalFile(path);
    emit filesSelected({path});
    emit fileSelected(path);
    emit urlsSelected({url});
    emit urlSelected(url);
    QDialog::accept();
}

} // namespace widgets
